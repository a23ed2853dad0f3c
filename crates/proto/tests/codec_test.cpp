#include "velm/proto/codec.hpp"

#include <algorithm>
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include "velm/proto/common.pb.h"
#include "velm/proto/ip_endpoint.hpp"
#include "velm/proto/rendezvous.pb.h"
#include "velm/proto/testing/nesting.pb.h"
#include "velm/proto/version.hpp"

namespace velm::proto {
namespace {

using testing::AllWireTypes;
using testing::FirstSeen;
using testing::FirstSeenItem;
using testing::Nest;
using testing::Ping;
using testing::Pong;
using testing::Sparse;
using Bytes = std::vector<uint8_t>;

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes length_prefixed(int key, const Bytes& body) {
  // Bodies in these tests stay below 128 bytes, so the length is one byte.
  return concat(bytes({key, static_cast<int>(body.size())}), body);
}

TEST(Codec, GoldenEncodings) {
  DeviceInfo empty_app_version;
  empty_app_version.mutable_app_version();

  AllWireTypes minus_one;
  minus_one.set_reason(static_cast<ConnectErrorReason::Value>(-1));

  PublicKey empty_key;
  empty_key.set_ed25519("");

  SocketAddress address;
  address.set_ip(std::string("\x01\x02\x03\x04", 4));
  address.set_port(7700);

  Permissions view;
  view.set_view(true);

  struct Case {
    const char* name;
    const google::protobuf::Message& message;
    Bytes want;
  };
  const Case cases[] = {
      {"defaults encode to nothing", DeviceInfo(), {}},
      {"present empty nested message", empty_app_version, bytes({0x22, 0x00})},
      {"-1 takes ten bytes", minus_one,
       bytes({0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"set oneof member with default value", empty_key, bytes({0x0A, 0x00})},
      {"socket address", address, bytes({0x0A, 0x04, 1, 2, 3, 4, 0x10, 0x94, 0x3C})},
      {"bool true", view, bytes({0x08, 0x01})},
  };
  for (const auto& c : cases) {
    const Bytes encoded = encode_to_vector(c.message);
    EXPECT_EQ(encoded, c.want) << c.name;
    EXPECT_EQ(encoded_size(c.message), c.want.size()) << c.name;

    // encode_append writes the same bytes after what the buffer already holds.
    Bytes appended = bytes({0xAA});
    encode_append(c.message, appended);
    EXPECT_EQ(appended, concat(bytes({0xAA}), c.want)) << c.name;
  }

  auto back = decode<AllWireTypes>(encode_to_vector(minus_one));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->reason(), -1);
}

TEST(Codec, DecodingFollowsProto3Rules) {
  // An empty input (here without even a data pointer) is the default message.
  auto empty = decode<DeviceInfo>(Bytes());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->ByteSizeLong(), 0u);

  // bool 2 reads as true.
  auto permissions = decode<Permissions>(bytes({0x08, 0x02}));
  ASSERT_TRUE(permissions);
  EXPECT_TRUE(permissions->view());

  // An enumeration number without a member is kept and printed as the number.
  auto unknown_enum = decode<AllWireTypes>(bytes({0x40, 42}));
  ASSERT_TRUE(unknown_enum);
  EXPECT_EQ(unknown_enum->reason(), 42);
  EXPECT_NE(to_text(*unknown_enum).find("reason: 42"), std::string::npos);

  // A scalar twice takes the later value; a nested message twice is merged; repeated fields
  // append, packed or not; unknown fields (here 99 and 100) are dropped.
  Bytes input =
      concat(bytes({0x08, 0x01, 0x08, 0x05}), concat(length_prefixed(0x5A, bytes({0x08, 0x01})),
                                                     length_prefixed(0x5A, bytes({0x10, 0x02}))));
  input = concat(input, bytes({0x30, 0x07, 0x32, 0x02, 0x08, 0x09}));
  input = concat(input, bytes({0x98, 0x06, 0x01}));              // field 99, varint
  input = concat(input, bytes({0xA2, 0x06, 0x02, 0xAB, 0xCD}));  // field 100, bytes
  auto merged = decode<AllWireTypes>(input);
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->number(), 5u);
  EXPECT_EQ(merged->version().major(), 1u);
  EXPECT_EQ(merged->version().minor(), 2u);
  EXPECT_EQ((std::vector<uint32_t>(merged->numbers().begin(), merged->numbers().end())),
            (std::vector<uint32_t>{7, 8, 9}));
  EXPECT_TRUE(merged->GetReflection()->GetUnknownFields(*merged).empty());

  // A oneof member different from the one set replaces it.
  auto replaced = decode<AllWireTypes>(
      concat(length_prefixed(0x52, bytes({0x01})), length_prefixed(0x5A, bytes({0x18, 0x03}))));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->choice_case(), AllWireTypes::kVersion);
  EXPECT_EQ(replaced->version().patch(), 3u);

  // Unknown groups are skipped, nested ones too.
  auto group = decode<Version>(bytes({0x7B, 0x83, 0x01, 0x08, 0x01, 0x84, 0x01, 0x7C, 0x08, 0x04}));
  ASSERT_TRUE(group) << group.error().message();
  EXPECT_EQ(group->major(), 4u);
}

struct RejectCase {
  const char* name;
  Bytes input;
  const google::protobuf::Descriptor* type;
  std::string text;
  bool libprotobuf_alone_accepts;  // what the strict check adds over the plain parser
};

TEST(Codec, StrictDecoderRejections) {
  const std::string prefix = "failed to decode Protobuf message: ";
  const auto* version = Version::descriptor();
  const auto* all = AllWireTypes::descriptor();
  const RejectCase cases[] = {
      {"known field with wrong wire type", bytes({0x0A, 0x00}), version,
       "Version.major: wrong wire type 2 (expected 0)", true},
      {"fixed32 field as varint", bytes({0x28, 0x01}), all,
       "AllWireTypes.fixed_narrow: wrong wire type 0 (expected 5)", true},
      {"varint overflowing 64 bits",
       bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), version,
       "Version.major: invalid varint: longer than 10 bytes or above 2^64 - 1", true},
      {"varint of eleven bytes",
       bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), version,
       "Version.major: invalid varint: longer than 10 bytes or above 2^64 - 1", false},
      {"overflowing varint in an unknown field",
       bytes({0x78, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), version,
       "invalid varint: longer than 10 bytes or above 2^64 - 1", true},
      // libprotobuf cuts this key to 32 bits and reads it as Version.major.
      {"key above 2^32 - 1", bytes({0x88, 0x80, 0x80, 0x80, 0x10, 0x01}), version,
       "invalid key: above 2^32 - 1", true},
      {"wire type 6", bytes({0x0E}), version, "invalid wire type 6", false},
      {"wire type 7", bytes({0x0F, 0x00}), version, "invalid wire type 7", false},
      {"field number 0", bytes({0x00, 0x00}), version, "invalid field number 0", false},
      {"truncated varint", bytes({0x08, 0x80}), version,
       "Version.major: data runs past the end of the input or of the enclosing message", false},
      {"length past the end", bytes({0x0A, 0x05, 0x01}), SocketAddress::descriptor(),
       "SocketAddress.ip: data runs past the end of the input or of the enclosing message", false},
      {"unknown field past the end", bytes({0x7A, 0x05, 0x01}), version,
       "data runs past the end of the input or of the enclosing message", false},
      {"fixed64 past the end", bytes({0x11, 1, 2, 3}), all,
       "AllWireTypes.fixed_wide: data runs past the end of the input or of the enclosing message",
       false},
      {"unknown length past the enclosing message", bytes({0x5A, 0x02, 0x7A, 0x05, 0, 0, 0, 0, 0}),
       all, "AllWireTypes.choice: data runs past the end of the input or of the enclosing message",
       false},
      {"end group without start", bytes({0x0C}), version, "unexpected end-group marker", false},
      {"end group of another field", bytes({0x7B, 0x84, 0x01}), version,
       "unexpected end-group marker", false},
      {"unterminated group", bytes({0x7B, 0x08, 0x01}), version,
       "data runs past the end of the input or of the enclosing message", false},
      {"string not UTF-8", bytes({0x1A, 0x02, 0xC0, 0xB0}), DeviceInfo::descriptor(),
       "DeviceInfo.os_version: string is not valid UTF-8", false},
      {"repeated string not UTF-8", bytes({0x4A, 0x01, 0xFF}), all,
       "AllWireTypes.texts: string is not valid UTF-8", false},
      {"packed list with a truncated varint", bytes({0x32, 0x02, 0x01, 0x80}), all,
       "AllWireTypes.numbers: data runs past the end of the input or of the enclosing message",
       false},
      {"packed fixed32 list of 3 bytes", bytes({0x3A, 0x03, 1, 2, 3}), all,
       "AllWireTypes.narrow_list: data runs past the end of the input or of the enclosing message",
       false},
      {"oneof member names the oneof", bytes({0x0A, 0x21, 0x00}), PublicKey::descriptor(),
       "PublicKey.key: data runs past the end of the input or of the enclosing message", false},
      // The first fault in the input is the one reported, whichever check finds it.
      {"bad UTF-8 before a wrong wire type", bytes({0x1A, 0x01, 0xFF, 0x0A, 0x00}),
       DeviceInfo::descriptor(), "DeviceInfo.os_version: string is not valid UTF-8", false},
      {"wrong wire type before bad UTF-8", bytes({0x0A, 0x00, 0x1A, 0x01, 0xFF}),
       DeviceInfo::descriptor(), "DeviceInfo.platform: wrong wire type 2 (expected 0)", false},
      {"bad UTF-8 before a truncated field", bytes({0x1A, 0x01, 0xFF, 0x08}),
       DeviceInfo::descriptor(), "DeviceInfo.os_version: string is not valid UTF-8", false},
  };
  for (const auto& c : cases) {
    std::unique_ptr<google::protobuf::Message> message(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(c.type)->New());
    auto result = decode_into(c.input, *message);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), prefix + c.text) << c.name;
    EXPECT_EQ(message->ByteSizeLong(), 0u) << c.name << ": a failed decode leaves nothing";

    std::unique_ptr<google::protobuf::Message> plain(message->New());
    EXPECT_EQ(plain->ParseFromArray(c.input.data(), static_cast<int>(c.input.size())),
              c.libprotobuf_alone_accepts)
        << c.name;
  }
}

TEST(Codec, ErrorPathThroughServerMessage) {
  // Field 0 inside RegisterAccepted: a key failure adds nothing at its own level.
  auto field_zero = decode<ServerMessage>(length_prefixed(0x12, bytes({0x00, 0x01})));
  ASSERT_FALSE(field_zero);
  EXPECT_EQ(field_zero.error().message(),
            "failed to decode Protobuf message: ServerMessage.kind: invalid field number 0");

  // An over-long varint in RegisterAccepted.device_id names both levels, innermost first.
  auto overlong = decode<ServerMessage>(length_prefixed(
      0x12, bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})));
  ASSERT_FALSE(overlong);
  EXPECT_EQ(overlong.error().message(),
            "failed to decode Protobuf message: RegisterAccepted.device_id: ServerMessage.kind: "
            "invalid varint: longer than 10 bytes or above 2^64 - 1");
}

Bytes nested(int levels) {
  Nest root;
  Nest* at = &root;
  for (int i = 0; i < levels; ++i) at = at->mutable_child();
  at->set_value(7);
  return encode_to_vector(root);
}

TEST(Codec, NestingBudgetIsOneHundredLevels) {
  auto deepest = decode<Nest>(nested(100));
  ASSERT_TRUE(deepest) << deepest.error().message();
  const Nest* at = &*deepest;
  for (int i = 0; i < 100; ++i) at = &at->child();
  EXPECT_EQ(at->value(), 7u);

  auto too_deep = decode<Nest>(nested(101));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().failure(), DecodeFailure::NestingTooDeep);
  EXPECT_EQ(too_deep.error().path().size(), 101u);
  for (const auto& step : too_deep.error().path()) {
    EXPECT_EQ(step, (DecodePathStep{"Nest", "child"}));
  }

  // Unknown groups share the budget, so hostile input cannot recurse without bound.
  Bytes groups;
  for (int i = 0; i < 150; ++i) groups.push_back(0x7B);
  for (int i = 0; i < 150; ++i) groups.push_back(0x7C);
  auto deep_groups = decode<Version>(groups);
  ASSERT_FALSE(deep_groups);
  EXPECT_EQ(deep_groups.error().failure(), DecodeFailure::NestingTooDeep);
}

Bytes varint(uint64_t value) {
  Bytes out;
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<uint8_t>(value | 0x80));
  out.push_back(static_cast<uint8_t>(value));
  return out;
}

// The key of field `number` with `wire_type`.
Bytes key(uint32_t number, int wire_type) {
  return varint((static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(wire_type));
}

TEST(Codec, MutuallyNestingTypes) {
  // Ping.pong -> Pong.ping -> Ping ...: each body is field 1 of the type around it.
  const auto wrap = [](const Bytes& body) {
    return concat(concat(key(1, 2), varint(body.size())), body);
  };

  Ping ping;
  ping.mutable_pong()->mutable_ping()->mutable_pong()->set_count(7);
  ping.mutable_pong()->mutable_ping()->set_text("deep");
  auto back = decode<Ping>(encode_to_vector(ping));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->SerializeAsString(), ping.SerializeAsString());

  struct Case {
    const char* name;
    Bytes input;
    std::string text;
  };
  const Case cases[] = {
      {"bad UTF-8 two levels down", wrap(wrap(bytes({0x12, 0x01, 0xFF}))),
       "Ping.text: Pong.ping: Ping.pong: string is not valid UTF-8"},
      {"wrong wire type one level down", wrap(bytes({0x15, 1, 2, 3, 4})),
       "Pong.count: Ping.pong: wrong wire type 5 (expected 0)"},
      {"length past the enclosing message", wrap(wrap(bytes({0x0A, 0x05}))),
       "Ping.pong: Pong.ping: Ping.pong: data runs past the end of the input or of the "
       "enclosing message"},
  };
  for (const auto& c : cases) {
    auto result = decode<Ping>(c.input);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), "failed to decode Protobuf message: " + c.text) << c.name;
  }

  // The budget counts levels across both types: 100 decode, 101 do not.
  for (const int levels : {100, 101}) {
    Bytes input;
    for (int i = 0; i < levels; ++i) input = wrap(input);
    auto result = decode<Ping>(input);
    ASSERT_EQ(result.has_value(), levels == 100) << levels;
    if (result) continue;
    EXPECT_EQ(result.error().failure(), DecodeFailure::NestingTooDeep);
    ASSERT_EQ(result.error().path().size(), 101u);
    EXPECT_EQ(result.error().path().front(), (DecodePathStep{"Ping", "pong"}));
    EXPECT_EQ(result.error().path()[1], (DecodePathStep{"Pong", "ping"}));
  }
}

TEST(Codec, FieldNumbersAroundAndBetweenKnownOnes) {
  Sparse known;
  known.set_low(3);
  known.set_dense_last(true);
  known.set_sparse_first(true);
  known.set_far("far");
  known.set_farthest(0x01020304);
  known.mutable_child()->set_far("near");
  const Bytes encoded = encode_to_vector(known);

  // Unknown numbers inside the directly indexed range, just past it, between and next to the
  // sparse fields: all skipped and dropped.
  Bytes with_unknown = concat(key(2, 0), bytes({0x01}));
  with_unknown = concat(with_unknown, concat(key(254, 2), bytes({0x01, 0xAA})));
  with_unknown = concat(with_unknown, concat(key(257, 1), bytes({1, 2, 3, 4, 5, 6, 7, 8})));
  with_unknown = concat(with_unknown, concat(key(299, 0), bytes({0x05})));
  with_unknown = concat(with_unknown, concat(key(301, 5), bytes({1, 2, 3, 4})));
  with_unknown = concat(with_unknown, concat(key(536870910, 0), bytes({0x05})));
  auto decoded = decode<Sparse>(concat(with_unknown, encoded));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(encode_to_vector(*decoded), encoded);

  struct Case {
    const char* name;
    Bytes input;
    std::string text;
  };
  const Case cases[] = {
      {"last direct entry, wrong wire type", concat(key(255, 2), bytes({0x00})),
       "Sparse.dense_last: wrong wire type 2 (expected 0)"},
      {"first sparse entry, wrong wire type", concat(key(256, 5), bytes({1, 2, 3, 4})),
       "Sparse.sparse_first: wrong wire type 5 (expected 0)"},
      {"sparse string not UTF-8", concat(key(300, 2), bytes({0x01, 0xFF})),
       "Sparse.far: string is not valid UTF-8"},
      {"largest field number, wrong wire type", concat(key(536870911, 0), bytes({0x01})),
       "Sparse.farthest: wrong wire type 0 (expected 5)"},
      {"two-byte key into a nested message",
       concat(key(20, 2), concat(bytes({0x04}), concat(key(300, 2), bytes({0x01, 0xC0})))),
       "Sparse.far: Sparse.child: string is not valid UTF-8"},
      {"two-byte key, length past the end", concat(key(20, 2), bytes({0x09, 0x08})),
       "Sparse.child: data runs past the end of the input or of the enclosing message"},
  };
  for (const auto& c : cases) {
    auto result = decode<Sparse>(c.input);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), "failed to decode Protobuf message: " + c.text) << c.name;
  }
}

// Varints of every length, ending where the input ends, where a nested message ends, and
// with more fields after them: the skip takes a different path near an end.
TEST(Codec, VarintsOfEveryLengthAtAndBeforeAnEnd) {
  for (int length = 1; length <= 10; ++length) {
    const uint64_t value = length == 10 ? ~uint64_t{0} : (uint64_t{1} << (7 * length)) - 1;
    Nest inner;
    inner.set_value(static_cast<uint32_t>(value));  // Nest.value is 32 bits: built by hand
    Bytes varint;
    for (uint64_t v = value; ; v >>= 7) {
      varint.push_back(static_cast<uint8_t>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
      if (v < 0x80) break;
    }
    const Bytes field = concat(bytes({0x10}), varint);                 // Nest.value
    const Bytes at_top_end = field;
    const Bytes at_nested_end = length_prefixed(0x0A, field);          // Nest.child
    const Bytes before_more = concat(length_prefixed(0x0A, concat(field, bytes({0x10, 0x05}))),
                                     concat(field, bytes({0x10, 0x06})));
    for (const Bytes& input : {at_top_end, at_nested_end, before_more}) {
      EXPECT_TRUE(decode<Nest>(input)) << "varint of " << length << " bytes";
    }
    auto nested = decode<Nest>(before_more);
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->value(), 6u);
    EXPECT_EQ(nested->child().value(), 5u);
    // One byte short of the value's end, wherever it is cut; with fields after the nested
    // message, the bytes read on past its end would end the value.
    const Bytes cut(field.begin(), field.end() - 1);
    const Bytes cut_at_end = length_prefixed(0x0A, cut);
    const Bytes cut_before_more = concat(cut_at_end, bytes({0x10, 0x05, 0x10, 0x06, 0x10, 0x07}));
    for (const Bytes& input : {cut_at_end, cut_before_more}) {
      auto result = decode<Nest>(input);
      ASSERT_FALSE(result) << length;
      EXPECT_EQ(result.error().failure(), DecodeFailure::LengthPastEnd) << length;
      auto checked = check_encoding(input, *Nest::descriptor());
      ASSERT_FALSE(checked) << length;
      EXPECT_EQ(result.error().message(), checked.error().message()) << length;
      EXPECT_EQ(result.error().path(), checked.error().path()) << length;
      EXPECT_EQ(result.error().path(),
                (std::vector<DecodePathStep>{{"Nest", "value"}, {"Nest", "child"}}))
          << length;
    }
  }
}

// Dynamic messages share one class for every type: each still decodes against its own.
TEST(Codec, DynamicMessagesOfManyTypesUseEachTheirOwnFields) {
  google::protobuf::DynamicMessageFactory factory;
  const Bytes number_one = bytes({0x08, 0x01});  // Version.major; Ping.pong wants a message
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<google::protobuf::Message> version(
        factory.GetPrototype(Version::descriptor())->New());
    std::unique_ptr<google::protobuf::Message> ping(
        factory.GetPrototype(Ping::descriptor())->New());
    EXPECT_TRUE(decode_into(number_one, *version));
    auto refused = decode_into(number_one, *ping);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "failed to decode Protobuf message: Ping.pong: wrong wire type 0 (expected 2)");
    // The generated classes of the same types after the dynamic ones, and before them in
    // the second round.
    EXPECT_TRUE(decode<Version>(number_one));
    EXPECT_FALSE(decode<Ping>(number_one));
  }
}

TEST(Codec, FirstDecodesOfATypeFromManyThreadsAgree) {
  // No other test decodes FirstSeen or FirstSeenItem: their field tables are built here, by
  // whichever thread gets there first, while the others already decode.
  FirstSeen valid;
  valid.mutable_item()->set_name("one");
  valid.add_items()->set_value(1ULL << 40);
  valid.add_items()->set_name("zwei");
  const Bytes good = encode_to_vector(valid);
  // items[1].name "zwei" with its 'w' replaced by a byte that is never UTF-8.
  Bytes bad = good;
  const std::string zwei = "zwei";
  const auto at = std::search(bad.begin(), bad.end(), zwei.begin(), zwei.end());
  ASSERT_NE(at, bad.end());
  at[1] = 0xFF;
  const Bytes item = encode_to_vector(valid.items(0));

  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 200; ++i) {
        // Half the threads reach the nested type's table through its own decode first.
        if ((t + i) % 2 == 0) {
          auto nested = decode<FirstSeenItem>(item);
          if (!nested || nested->value() != 1ULL << 40) ++wrong;
        }
        auto ok = decode<FirstSeen>(good);
        if (!ok || ok->SerializeAsString() != valid.SerializeAsString()) ++wrong;
        auto refused = decode<FirstSeen>(bad);
        if (refused || refused.error().message() !=
                           "failed to decode Protobuf message: FirstSeenItem.name: "
                           "FirstSeen.items: string is not valid UTF-8") {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Codec, TextForm) {
  DeviceInfo info;
  info.set_platform(DevicePlatform::Windows);
  info.set_architecture(static_cast<Architecture::Value>(9));
  info.set_device_name("Office \"PC\"\n");
  info.mutable_app_version()->set_major(1);
  EXPECT_EQ(to_text(info),
            "DeviceInfo { platform: Windows, architecture: 9, os_version: \"\", "
            "app_version: Version { major: 1, minor: 0, patch: 0 }, "
            "device_name: \"Office \\\"PC\\\"\\n\", locale: \"\", capabilities: absent }");

  EXPECT_EQ(to_text(PublicKey()), "PublicKey { key: absent }");
  PublicKey key;
  key.set_ed25519(std::string("\x00\xff", 2));
  EXPECT_EQ(to_text(key), "PublicKey { Ed25519: 0x00ff }");

  AllWireTypes list;
  list.add_numbers(1);
  list.add_numbers(2);
  list.set_raw(std::string(100, 'a'));
  const std::string text = to_text(list);
  EXPECT_NE(text.find("numbers: [1, 2]"), std::string::npos) << text;
  std::string hex_a;
  for (int i = 0; i < 64; ++i) hex_a += "61";  // 'a', cut after 64 bytes
  EXPECT_NE(text.find("raw: 0x" + hex_a + "... (100 bytes)"), std::string::npos) << text;
  EXPECT_EQ(to_text(Version()), "Version { major: 0, minor: 0, patch: 0 }");
}

Version v(uint32_t major, uint32_t minor, uint32_t patch) {
  Version out;
  out.set_major(major);
  out.set_minor(minor);
  out.set_patch(patch);
  return out;
}

TEST(Codec, VersionComparisonAndNegotiation) {
  struct AtLeast {
    Version a, b;
    bool want;
  };
  const AtLeast at_least[] = {
      {v(1, 2, 3), v(1, 2, 3), true},   {v(1, 10, 0), v(1, 9, 9), true},
      {v(0, 9, 9), v(1, 0, 0), false},  {v(1, 2, 2), v(1, 2, 3), false},
      {v(2, 0, 0), v(1, 99, 99), true}, {v(0xFFFFFFFF, 0, 0), v(1, 0, 0), true},
  };
  for (const auto& c : at_least) {
    EXPECT_EQ(version_at_least(c.a, c.b), c.want) << to_text(c.a) << " vs " << to_text(c.b);
  }

  struct Negotiate {
    Version a, b;
    std::optional<Version> want;
  };
  const Negotiate negotiate[] = {
      {v(1, 4, 0), v(1, 2, 7), v(1, 2, 7)},
      {v(1, 2, 7), v(1, 4, 0), v(1, 2, 7)},
      {v(1, 2, 3), v(1, 2, 3), v(1, 2, 3)},
      {v(2, 0, 0), v(1, 9, 0), std::nullopt},
  };
  for (const auto& c : negotiate) {
    auto got = negotiate_version(c.a, c.b);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << to_text(c.a) << " / " << to_text(c.b);
    if (got) {
      EXPECT_EQ(to_text(*got), to_text(*c.want));
    }
  }
}

TEST(Codec, SocketAddressConversion) {
  struct Case {
    const char* name;
    std::string ip;
    uint32_t port;
    bool converts;
  };
  const Case cases[] = {
      {"IPv4", std::string("\x0a\x00\x00\x01", 4), 7700, true},
      {"IPv6", std::string(16, '\x20'), 65535, true},
      {"five-byte ip", std::string(5, '\x01'), 80, false},
      {"empty ip", "", 80, false},
      {"port 70000", std::string("\x0a\x00\x00\x01", 4), 70000, false},
  };
  for (const auto& c : cases) {
    SocketAddress wire;
    wire.set_ip(c.ip);
    wire.set_port(c.port);
    auto decoded = decode<SocketAddress>(encode_to_vector(wire));
    ASSERT_TRUE(decoded) << c.name;
    auto endpoint = endpoint_from_wire(*decoded);
    ASSERT_EQ(endpoint.has_value(), c.converts) << c.name;
    if (endpoint) {
      EXPECT_EQ(endpoint_to_wire(*endpoint).SerializeAsString(), wire.SerializeAsString());
    }
  }

  // An IPv4-mapped IPv6 address travels in its 4-byte form.
  IpEndpoint mapped{IpEndpoint::V6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1}, 9};
  EXPECT_EQ(endpoint_to_wire(mapped).ip(), std::string("\xc0\x00\x02\x01", 4));
}

}  // namespace
}  // namespace velm::proto
