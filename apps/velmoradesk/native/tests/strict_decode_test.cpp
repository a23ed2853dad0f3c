#include "velm/bridge/strict_decode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "velm/bridge/bridge.pb.h"

namespace velm::bridge {
namespace {

using wire::BridgeEvent;

std::string valid_event() {
  BridgeEvent event;
  auto* started = event.mutable_session_started();
  started->set_session_id("0aff0001020304050607080910203040");
  started->set_peer_name("caf\xC3\xA9");
  started->mutable_permissions()->set_view(true);
  return encode(event);
}

// Appends a length-delimited field `number` holding `body` to `bytes`.
std::string with_field(std::string bytes, uint32_t number, const std::string& body) {
  bytes += static_cast<char>(number << 3 | 2);
  bytes += static_cast<char>(body.size());
  return bytes + body;
}

TEST(StrictDecode, RefusesWhatTheLiteParserWouldTake) {
  BridgeEvent no_status_variant;
  no_status_variant.mutable_status();  // a status whose own union is empty
  wire::BridgeStatus online;
  online.mutable_online()->set_device_id("123");

  struct Case {
    const char* what;
    std::string bytes;
    std::string problem;  // empty: decodes
  };
  const std::string good = valid_event();
  const Case cases[] = {
      {"well-formed", good, ""},
      {"truncated", good.substr(0, good.size() - 3), "truncated value"},
      {"extra field after the last", with_field(good, 13, "x"), "unknown field 13"},
      {"unknown field inside a record", with_field({}, 5, with_field({}, 12, "")),
       "unknown field 12 in velm.bridge.wire.BridgeSession"},
      {"invalid UTF-8 in a nested text", with_field({}, 5, with_field({}, 4, "caf\xC3")),
       "invalid UTF-8"},
      {"a union with no variant", encode(BridgeEvent{}),
       "no variant set in velm.bridge.wire.BridgeEvent"},
      {"a nested union with no variant", encode(no_status_variant),
       "no variant set in velm.bridge.wire.BridgeStatus"},
      {"two variants",
       encode(BridgeEvent()) + with_field({}, 1, encode(online)) +
           with_field({}, 3, with_field({}, 1, "0aff")),
       "two variants"},
      {"wrong wire type", std::string("\x08\x01", 2), "wrong wire type"},
      {"field number 0", std::string("\x02\x00", 2), "bad field number"},
      {"overlong varint", std::string("\x3a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 11),
       "truncated length"},
  };
  for (const auto& c : cases) {
    const auto problem = check_strict(as_bytes(c.bytes), "velm.bridge.wire.BridgeEvent");
    if (c.problem.empty()) {
      EXPECT_FALSE(problem.has_value()) << c.what << ": " << problem.value_or("");
    } else {
      ASSERT_TRUE(problem.has_value()) << c.what;
      EXPECT_NE(problem->find(c.problem), std::string::npos) << c.what << ": " << *problem;
    }
  }
}

TEST(StrictDecode, DecodesWhatItChecksAndKnowsEveryMessage) {
  const std::string good = valid_event();
  const auto decoded = decode_strict<BridgeEvent>(as_bytes(good));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->session_started().peer_name(), "caf\xC3\xA9");
  EXPECT_TRUE(decoded->session_started().permissions().view());

  // Empty argument messages of every shape decode; an unknown type name is refused.
  EXPECT_TRUE(decode_strict<wire::DeviceIdArgs>({}).has_value());
  EXPECT_TRUE(decode_strict<wire::PresenceArgs>({}).has_value());
  EXPECT_TRUE(check_strict({}, "velm.bridge.wire.NoSuchMessage").has_value());
}

TEST(StrictDecode, OptionalFieldsAreNoUnionThatMustBeSet) {
  wire::RespondArgs respond;
  respond.set_session_id("x");
  EXPECT_TRUE(decode_strict<wire::RespondArgs>(as_bytes(encode(respond))).has_value());
  respond.mutable_granted()->set_view(true);
  const auto decoded = decode_strict<wire::RespondArgs>(as_bytes(encode(respond)));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->has_granted());
}

TEST(StrictDecode, PackedAndUnpackedListsAreRead) {
  wire::PresenceArgs args;
  for (int i = 0; i < 300; ++i) args.add_device_ids(std::to_string(i));
  const auto decoded = decode_strict<wire::PresenceArgs>(as_bytes(encode(args)));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->device_ids_size(), 300);
}

TEST(StrictDecode, ToValidUtf8ReplacesOnlyBrokenSequences) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xffz", "a\xEF\xBF\xBDz"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velm::bridge
