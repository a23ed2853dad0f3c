// The pure rules of session set-up: the connect error mapping and its debug form, the close
// code of a failed handshake, the offer checks, the peer alias layout, the set-up time limit,
// and the relay detection and limiter address of incoming connections.
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "support/connect_error_print.hpp"
#include "velm/core/session/incoming_connection.hpp"
#include "velm/core/session/outgoing_connect_error.hpp"
#include "velm/core/session/peer_alias.hpp"
#include "velm/net/async/oneshot.hpp"
#include "velm/net/async/sleep.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using E = OutgoingConnectError;

UdpEndpoint v4(const char* ip, uint16_t port) {
  return UdpEndpoint(asio::ip::make_address_v4(ip), port);
}

proto::AuthResult failing_result(int reason, uint32_t retry_after_ms, uint32_t attempts) {
  proto::AuthResult result;
  result.set_success(false);
  result.set_failure_reason(static_cast<proto::AuthFailureReason::Value>(reason));
  result.set_retry_after_ms(retry_after_ms);
  result.set_attempts_remaining(attempts);
  return result;
}

TEST(SessionSetupRules, HandshakeErrorsMapToConnectErrorsAndCloseCodes) {
  struct Case {
    std::string name;
    SessionError error;
    OutgoingConnectError expected;
    uint64_t close_code;
  };
  const net::FramedError truncated{net::FramedError::Truncated{}};
  const std::vector<Case> cases = {
      {"timeout", SessionError::Timeout{}, E::Timeout{}, 4},
      {"closed", SessionError::Closed{}, E::Failed{"the remote device closed the connection"}, 0},
      {"stream", SessionError::Stream{truncated}, E::Failed{"stream ended inside a frame"}, 3},
      {"protocol", SessionError::Protocol{"expected HelloAck"},
       E::Failed{"protocol violation: expected HelloAck"}, 3},
      {"version", SessionError::Version{}, E::VersionIncompatible{}, 6},
      {"wrong password", SessionError::Auth{failing_result(1, 2500, 3)},
       E::AuthFailed{proto::AuthFailureReason::WrongPassword, 2500ms, 3}, 1},
      {"reason past the enumeration", SessionError::Auth{failing_result(9, 0, 0)},
       E::AuthFailed{proto::AuthFailureReason::Unspecified, 0ms, 0}, 1},
      {"negative reason", SessionError::Auth{failing_result(-1, 7, 1)},
       E::AuthFailed{proto::AuthFailureReason::Unspecified, 7ms, 1}, 1},
      {"refused", SessionError::Refused{proto::AuthFailureReason::MethodNotAllowed},
       E::AuthFailed{proto::AuthFailureReason::MethodNotAllowed, 0ms, 0}, 1},
      {"internal", SessionError::Internal{"no device identity"}, E::Failed{"no device identity"},
       0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_outgoing_connect_error(c.error), c.expected) << c.name;
    EXPECT_EQ(close_code_for_error(c.error), c.close_code) << c.name;
  }
}

TEST(SessionSetupRules, ConnectErrorsPrintTheirCaseAndFields) {
  struct Case {
    OutgoingConnectError error;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {E::NotRegistered{}, "NotRegistered"},
      {E::Refused{proto::ConnectErrorReason::TargetOffline, 2500ms},
       "Refused { reason: TargetOffline, retry_after: 2.5s }"},
      {E::Timeout{}, "Timeout"},
      {E::NoPath{}, "NoPath"},
      {E::AuthFailed{proto::AuthFailureReason::WrongPassword, 60'000ms, 4},
       "AuthFailed { reason: WrongPassword, retry_after: 60s, attempts_remaining: 4 }"},
      {E::VersionIncompatible{}, "VersionIncompatible"},
      {E::Failed{"bad session ID"}, "Failed(\"bad session ID\")"},
      // The quoted text is escaped, so the form always ends where its closing quote is.
      {E::Failed{"say \"no\")\\\n"}, R"(Failed("say \"no\")\\\n"))"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.debug(), c.debug);

  struct Duration {
    std::chrono::milliseconds value;
    std::string text;
  };
  for (const Duration& d : std::vector<Duration>{{0ms, "0ns"},
                                                 {150ms, "150ms"},
                                                 {1000ms, "1s"},
                                                 {1005ms, "1.005s"},
                                                 {2500ms, "2.5s"},
                                                 {4'294'967'295ms, "4294967.295s"}}) {
    EXPECT_EQ(duration_debug(d.value), d.text);
  }
}

TEST(SessionSetupRules, OfferNeedsSixteenByteSessionIdAndEd25519Key) {
  for (const size_t length : {0, 15, 17, 32}) {
    const auto id = require_session_id(std::string(length, '\x07'));
    ASSERT_FALSE(id.has_value()) << length;
    EXPECT_EQ(id.error(), E(E::Failed{"bad session ID"}));
  }
  std::string sixteen(16, '\0');
  for (size_t i = 0; i < sixteen.size(); ++i) sixteen[i] = static_cast<char>(i + 1);
  const auto id = require_session_id(sixteen);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ((*id)[0], 1);
  EXPECT_EQ((*id)[15], 16);

  const auto key_of = [](size_t length) {
    proto::PublicKey key;
    key.set_ed25519(std::string(length, '\x2a'));
    return key;
  };
  const proto::PublicKey no_member;
  const proto::PublicKey k31 = key_of(31), k32 = key_of(32), k33 = key_of(33), k0 = key_of(0);
  struct Case {
    std::string name;
    const proto::PublicKey* key;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{"absent", nullptr, false},
                                         {"no member", &no_member, false},
                                         {"empty", &k0, false},
                                         {"31 bytes", &k31, false},
                                         {"33 bytes", &k33, false},
                                         {"32 bytes", &k32, true}}) {
    const auto key = require_peer_key(c.key);
    EXPECT_EQ(key.has_value(), c.accepted) << c.name;
    if (key) {
      net::PublicKey expected;
      expected.fill(0x2a);
      EXPECT_EQ(*key, expected);
    } else {
      EXPECT_EQ(key.error(), E(E::Failed{"offer without a peer key"})) << c.name;
    }
  }
}

TEST(PeerAlias, LayoutTakesBits24To27And16To23AndThePort) {
  struct Case {
    uint32_t n;
    UdpEndpoint alias;
  };
  const std::vector<Case> cases = {
      {1, v4("240.0.0.1", 1)},
      {2, v4("240.0.0.1", 2)},
      {3, v4("240.0.0.1", 3)},
      {0, v4("240.0.0.1", 1)},
      {0xFFFF, v4("240.0.0.1", 65535)},
      {0x0001'0000, v4("240.0.1.1", 1)},
      {0x0001'0002, v4("240.0.1.1", 2)},
      {0x0A12'3456, v4("240.10.18.1", 0x3456)},
      {0x0FFF'FFFF, v4("240.15.255.1", 65535)},
      {0xF000'0005, v4("240.0.0.1", 5)},  // bits 28 to 31 take no part
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peer_alias_address(c.n), c.alias) << std::hex << c.n;
    EXPECT_TRUE(is_placeholder_address(peer_alias_address(c.n)));
  }
}

TEST(PeerAlias, SocketCounterGivesDistinctAliasesFromPortOne) {
  asio::thread_pool pool{1};
  auto bound = bind_demux_socket(pool.get_executor(), v4("127.0.0.1", 0)).value();
  DemuxSocket& socket = *bound.socket;
  EXPECT_EQ(next_peer_alias(socket), v4("240.0.0.1", 1));
  EXPECT_EQ(next_peer_alias(socket), v4("240.0.0.1", 2));
  EXPECT_EQ(next_peer_alias(socket), v4("240.0.0.1", 3));
  // Up to counter value 0xFFFF; the value 0x10000 would reuse 0x10001's alias and is passed.
  for (uint32_t n = 4; n <= 0xFFFF; ++n) (void)next_peer_alias(socket);
  EXPECT_EQ(next_peer_alias(socket), v4("240.0.1.1", 1));
  EXPECT_EQ(next_peer_alias(socket), v4("240.0.1.1", 2));
  bound.socket->close();
}

class SessionTimeoutTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    auto future = asio::co_spawn(pool.get_executor(), wrapped(std::move(task)), asio::use_future);
    if (future.wait_for(10s) != std::future_status::ready) std::abort();
    return std::move(*future.get());
  }

  static asio::awaitable<int> value_after(std::chrono::milliseconds delay, int value) {
    co_await net::sleep_for(delay);
    co_return value;
  }

  asio::thread_pool pool{2};
};

TEST_F(SessionTimeoutTest, GivesTheStepOrNothingAfterTheLimit) {
  EXPECT_EQ(run(net::with_timeout(value_after(10ms, 7), 2s)), std::optional<int>(7));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(run(net::with_timeout(value_after(5s, 7), 50ms)), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 4s) << "the step was waited for after the limit";
}

TEST_F(SessionTimeoutTest, DeadlineCountsFromTheCall) {
  // The step is awaited 150 ms after the call; the 100 ms limit has passed by then.
  auto step = net::with_timeout(value_after(80ms, 1), 100ms);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(run(std::move(step)), std::nullopt);
}

TEST_F(SessionTimeoutTest, ExpiryLosesNothingOfTheStepsChannel) {
  auto [sender, receiver] = net::make_oneshot<int>(pool.get_executor());
  EXPECT_EQ(run(net::with_timeout(receiver.receive(), 20ms)), std::nullopt);
  ASSERT_TRUE(sender.send(5));
  EXPECT_EQ(run(receiver.receive()), std::optional<int>(5));
}

TEST(IncomingRules, RelayIsTheExactRelayAddressAndCountsUnderTheKey) {
  net::PublicKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  asio::ip::address_v6::bytes_type from_key;
  for (size_t i = 0; i < from_key.size(); ++i) from_key[i] = static_cast<uint8_t>(0xA0 + i);
  const asio::ip::address key_address = asio::ip::address_v6(from_key);

  auto v6 = [](const char* ip, uint16_t port, uint32_t scope = 0) {
    auto address = asio::ip::make_address_v6(ip);
    address.scope_id(scope);
    return UdpEndpoint(address, port);
  };
  const UdpEndpoint relay = v4("198.51.100.20", 3478);
  struct Case {
    std::string name;
    std::optional<UdpEndpoint> relay;
    UdpEndpoint remote;
    bool via_relay;
    asio::ip::address counted;
  };
  const std::vector<Case> cases = {
      {"the relay's address", relay, relay, true, key_address},
      {"another port of the relay", relay, v4("198.51.100.20", 3479), false,
       asio::ip::make_address("198.51.100.20")},
      {"no relay in the offer", std::nullopt, relay, false,
       asio::ip::make_address("198.51.100.20")},
      {"a LAN controller", relay, v4("192.168.1.20", 50000), false,
       asio::ip::make_address("192.168.1.20")},
      {"IPv6 relay, same scope", v6("2001:db8::7", 3478, 2), v6("2001:db8::7", 3478, 2), true,
       key_address},
      {"IPv6 relay, other scope", v6("2001:db8::7", 3478, 2), v6("2001:db8::7", 3478, 3), false,
       asio::ip::make_address("2001:db8::7%3")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(came_through_relay(c.relay, c.remote), c.via_relay) << c.name;
    EXPECT_EQ(limiter_address(key, c.remote, c.via_relay), c.counted) << c.name;
  }
}

}  // namespace
}  // namespace velm::core
