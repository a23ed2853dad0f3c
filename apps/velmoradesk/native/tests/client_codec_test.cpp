#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "record_codec.hpp"
#include "reply_codec.hpp"
#include "velm/bridge_client/records_hash.hpp"

namespace velm::bridge_client {
namespace {

using velm::bridge::as_bytes;
using velm::bridge::encode;
using Kind = CallFailure::Kind;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

TEST(ClientCodec, RepliesDecodeToTheirOutcomeOrFailure) {
  wire::Reply value;
  value.set_value(encode([] {
    wire::DeviceIdResult r;
    r.set_device_id("987654321");
    return r;
  }()));
  wire::Reply error;
  error.set_error("bad session ID");
  wire::Reply typed;
  typed.mutable_connect_error()->mutable_auth_failed()->set_reason("lockedOut");
  typed.mutable_connect_error()->mutable_auth_failed()->set_retry_after_ms(kU64Max);
  typed.mutable_connect_error()->mutable_auth_failed()->set_attempts_remaining(0);
  wire::Reply fault;
  fault.mutable_fault()->set_message("internal fault in sessions: std::bad_alloc");
  wire::Reply typed_without_variant;
  typed_without_variant.mutable_connect_error();

  struct Case {
    const char* what;
    std::string bytes;
    CallResult<std::string> expected;
  };
  const Case cases[] = {
      {"value", encode(value), value.value()},
      {"error text", encode(error),
       velm::unexpected(CallFailure{Kind::Error, "bad session ID", std::nullopt})},
      {"typed connect failure, u64 exact", encode(typed),
       velm::unexpected(CallFailure{Kind::ConnectError, "",
                                    connect_error::AuthFailed{"lockedOut", kU64Max, 0}})},
      {"fault report", encode(fault),
       velm::unexpected(
           CallFailure{Kind::Fault, "internal fault in sessions: std::bad_alloc", std::nullopt})},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_reply(as_bytes(c.bytes)), c.expected) << c.what;

  const std::string undecodable[] = {
      "",                                          // no outcome
      encode(typed_without_variant),               // a union with no variant
      encode(value) + std::string("\x28\x01", 2),  // a field beyond the last
      std::string("\x12\x02\xc3\x28", 4),          // an error text that is not UTF-8
      encode(value).substr(0, 3),                  // truncated
  };
  for (const auto& bytes : undecodable) {
    const auto result = decode_reply(as_bytes(bytes));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::Undecodable) << result.error().message;
  }
}

TEST(ClientCodec, AResultThatDoesNotDecodeIsUndecodable) {
  wire::Reply reply;
  reply.set_value(std::string("\x0a\x01\xff", 3));  // device_id "\xff"
  const auto result = decode_result<wire::DeviceIdResult>(as_bytes(encode(reply)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Kind::Undecodable);
}

TEST(ClientCodec, EveryEventVariantCrossesUnchanged) {
  const BridgeSession session{"0aff0001020304050607080910203040",
                              "controlled",
                              "18446744073709551615",
                              "",
                              "windows",
                              {true, false, true, false, true, false, true},
                              "directLan",
                              "012 345",
                              false};
  const BridgeEvent events[] = {
      event::Status{status::Connecting{}},
      event::Status{status::Online{"123456789"}},
      event::Status{status::Offline{kU64Max}},
      event::Status{status::Blocked{}},
      event::Status{status::UpdateRequired{}},
      event::IncomingRequest{"id", "42", "n\xC3\xA4me", "linux", {true}, "111 222", 60000},
      event::IncomingWithdrawn{"id"},
      event::AwaitingApproval{"id", "333 444"},
      event::SessionStarted{session},
      event::SessionEnded{"id", "terminatedByOperator"},
      event::VideoSize{"id", 1920, 1080},
      event::CursorShape{"id", 2, 1, 0, 1, {0, 255, 7, 128, 1, 2, 3, 4}},
      event::CursorPosition{"id", 0.25, 1.0, true},
      event::Stats{"id", 59.5f, 4294967295u, std::nullopt, 12.5f, kU64Max},
      event::Stats{"id", 0, 0, 0.0f, 0, 0},
      event::ShareScreen{"id"},
      event::OneTimePasswordChanged{"246810"},
  };
  for (const auto& e : events) {
    const std::string bytes = encode(to_wire(e));
    const auto decoded = decode_event(as_bytes(bytes));
    ASSERT_TRUE(decoded.has_value()) << "variant " << e.index() << ": " << decoded.error();
    EXPECT_EQ(*decoded, e) << "variant " << e.index();
  }
  // An absent latency and a latency of 0 are different events.
  EXPECT_NE(BridgeEvent(event::Stats{"id", 0, 0, std::nullopt, 0, 0}),
            BridgeEvent(event::Stats{"id", 0, 0, 0.0f, 0, 0}));
}

TEST(ClientCodec, ConnectErrorsCrossEveryVariant) {
  const BridgeConnectError errors[] = {
      connect_error::NotRegistered{},
      connect_error::Refused{"selfConnect"},
      connect_error::Timeout{},
      connect_error::NoPath{},
      connect_error::AuthFailed{"wrongPassword", 1500, 4},
      connect_error::VersionIncompatible{},
      connect_error::Failed{"task 3 panicked with message \"x\""},
      connect_error::Cancelled{},
  };
  for (const auto& e : errors) {
    const auto back = from_wire(to_wire(e));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, e) << "variant " << e.index();
    EXPECT_EQ(static_cast<size_t>(to_wire(e).kind_case()), e.index() + 1);
  }
}

TEST(ClientCodec, EqualMirrorsHashEquallyAndKindAndFieldsCount) {
  const BridgeEvent a = event::SessionEnded{"id", "localDisconnect"};
  const BridgeEvent same = event::SessionEnded{"id", "localDisconnect"};
  EXPECT_EQ(hash_of(a), hash_of(same));
  // Same fields, another kind; same kind, another field; byte lists by content; optionals.
  const std::pair<BridgeEvent, BridgeEvent> different[] = {
      {event::IncomingWithdrawn{"id"}, event::ShareScreen{"id"}},
      {event::SessionEnded{"id", "localDisconnect"}, event::SessionEnded{"id", "remoteDisconnect"}},
      {event::CursorShape{"id", 1, 1, 0, 0, {1, 2}}, event::CursorShape{"id", 1, 1, 0, 0, {2, 1}}},
      {event::Stats{"id", 0, 0, std::nullopt, 0, 0}, event::Stats{"id", 0, 0, 0.0f, 0, 0}},
      {event::Status{status::Blocked{}}, event::Status{status::UpdateRequired{}}},
  };
  for (const auto& [x, y] : different) {
    EXPECT_NE(x, y);
    EXPECT_NE(hash_of(x), hash_of(y)) << "kinds " << x.index() << " and " << y.index();
  }
  EXPECT_NE(hash_of(BridgePermissions{true}), hash_of(BridgePermissions{false, true}));
  EXPECT_EQ(hash_of(BridgeConnectError(connect_error::AuthFailed{"lockedOut", 1500, 0})),
            hash_of(BridgeConnectError(connect_error::AuthFailed{"lockedOut", 1500, 0})));
}

}  // namespace
}  // namespace velm::bridge_client
