#include "velm/testing/test_relay.hpp"

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/thread_pool.hpp>

#include "relay/tests/loopback_socket.hpp"
#include "velm/net/quic/socket_address.hpp"
#include "velm/proto/demux.hpp"
#include "velm/proto/ip_endpoint.hpp"
#include "velm/testing/relay_command.hpp"
#include "velm/testing/relay_table.hpp"
#include "velm/testing/relay_token.hpp"
#include "velm/testing/rendezvous_service.hpp"

namespace velm::testing {
namespace {

using namespace std::chrono_literals;
using Endpoint = asio::ip::udp::endpoint;
using Status = proto::RelayBindStatus;

net::IdentityKey new_identity() { return std::move(net::generate_identity().value()); }

Endpoint v4(const char* ip, uint16_t port) { return Endpoint(asio::ip::make_address(ip), port); }

proto::RelayBind relay_bind(const proto::SignedRelayToken& token, proto::PeerRole::Value role,
                            uint64_t nonce) {
  proto::RelayBind bind;
  *bind.mutable_token() = token;
  bind.set_role(role);
  bind.set_nonce(nonce);
  return bind;
}

std::vector<uint8_t> bind_datagram(const proto::SignedRelayToken& token,
                                   proto::PeerRole::Value role, uint64_t nonce) {
  proto::RelayPacket packet;
  *packet.mutable_relaybind() = relay_bind(token, role, nonce);
  std::array<uint8_t, proto::kRelayDatagramBufferSize> buffer{};
  const size_t length = proto::encode_relay_datagram(packet, buffer).value();
  return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length)};
}

// The relay's answer to a RelayBind that `socket` sent: its nonce and status.
std::optional<proto::RelayBindResult> bind_result(const LoopbackSocket::Received& got) {
  auto packet = proto::decode_relay_datagram(got.bytes);
  if (!packet || !packet->has_relaybindresult()) return std::nullopt;
  return packet->relaybindresult();
}

Endpoint udp_address(const proto::RelayAllocation& allocation) {
  const auto wire = proto::endpoint_from_wire(allocation.endpoint().udp_address()).value();
  const auto& ip = std::get<proto::IpEndpoint::V4>(wire.ip);
  return Endpoint(asio::ip::address_v4(ip), wire.port);
}

TEST(RelayToken, VerifiesSignatureIssuerAndExpiry) {
  const net::IdentityKey issuer = new_identity();
  const net::IdentityKey stranger = new_identity();
  const net::IdentityKey also_trusted = new_identity();
  const uint64_t now = 1'700'000'000'000;
  const RelayGrant grant{7, now + 1, std::string(16, 'S')};
  const proto::SignedRelayToken good = mint_relay_token(issuer, grant).value();
  auto altered = [&](auto change) {
    proto::SignedRelayToken token = good;
    change(token);
    return token;
  };
  auto signed_bytes = [&](const std::string& bytes) {
    proto::SignedRelayToken token;
    token.set_token(bytes);
    const net::Signature signature =
        issuer.sign(net::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    token.set_signature(std::string(signature.begin(), signature.end()));
    return token;
  };
  const std::string encoded = encode_relay_grant(grant).value();

  struct Case {
    const char* name;
    proto::SignedRelayToken token;
    uint64_t now;
    std::optional<Status::Value> refusal;
  };
  const Case cases[] = {
      {"good", good, now, std::nullopt},
      {"expiry is the moment of the bind", good, now + 1, Status::Expired},
      {"long expired", good, now + 10'000, Status::Expired},
      {"another issuer", mint_relay_token(stranger, grant).value(), now, Status::InvalidToken},
      {"token bytes changed", altered([](auto& t) { t.mutable_token()->back() ^= 1; }), now,
       Status::InvalidToken},
      {"signature changed", altered([](auto& t) { t.mutable_signature()->front() ^= 1; }), now,
       Status::InvalidToken},
      {"signature cut to 63 bytes", altered([](auto& t) { t.mutable_signature()->pop_back(); }),
       now, Status::InvalidToken},
      {"no signature", altered([](auto& t) { t.clear_signature(); }), now, Status::InvalidToken},
      {"signed bytes that are no grant", signed_bytes("hello"), now, Status::InvalidToken},
      {"signed grant with a trailing byte", signed_bytes(encoded + "x"), now, Status::InvalidToken},
      {"signed grant cut short", signed_bytes(encoded.substr(0, encoded.size() - 1)), now,
       Status::InvalidToken},
  };
  const std::array<net::PublicKey, 2> trusted = {also_trusted.public_key(), issuer.public_key()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verified = verify_relay_token(c.token, trusted, c.now);
    ASSERT_EQ(verified.has_value(), !c.refusal);
    if (c.refusal) {
      EXPECT_EQ(verified.error(), *c.refusal);
    } else {
      EXPECT_EQ(*verified, grant);
    }
  }
  // Nobody trusted: every token is refused.
  EXPECT_EQ(verify_relay_token(good, {}, now).error(), Status::InvalidToken);
}

TEST(RelayToken, EncodesSessionIdsUpTo255Bytes) {
  const RelayGrant longest{1, 2, std::string(255, 'x')};
  EXPECT_EQ(decode_relay_grant(encode_relay_grant(longest).value()), longest);
  const RelayGrant empty{~uint64_t{0}, ~uint64_t{0}, ""};
  EXPECT_EQ(decode_relay_grant(encode_relay_grant(empty).value()), empty);
  EXPECT_FALSE(encode_relay_grant({1, 2, std::string(256, 'x')}));
  EXPECT_FALSE(decode_relay_grant(""));
  EXPECT_FALSE(decode_relay_grant("XRT1" + encode_relay_grant(empty)->substr(4)));
}

class RelayTableTest : public ::testing::Test {
 protected:
  proto::SignedRelayToken token(const std::string& session, uint64_t allocation = 3,
                                uint64_t expires = kNow + 60'000) const {
    return mint_relay_token(issuer, RelayGrant{allocation, expires, session}).value();
  }
  Status::Value bind(const Endpoint& from, const proto::SignedRelayToken& t,
                     proto::PeerRole::Value role) {
    const std::array<net::PublicKey, 1> trusted = {issuer.public_key()};
    return table.bind(from, relay_bind(t, role, 1), trusted, kNow);
  }

  static constexpr uint64_t kNow = 1'700'000'000'000;
  net::IdentityKey issuer = new_identity();
  RelayTable table{3};
};

TEST_F(RelayTableTest, PairsTheTwoRolesOfASessionAndFollowsAMovedSide) {
  const Endpoint a = v4("192.0.2.1", 1000), b = v4("198.51.100.2", 2000),
                 b_moved = v4("198.51.100.2", 2001), c = v4("203.0.113.3", 3000);
  using proto::PeerRole;
  struct Step {
    const char* name;
    Endpoint from;
    proto::SignedRelayToken token;
    PeerRole::Value role;
    Status::Value expected;
    std::optional<Endpoint> peer_of_a;
  };
  const Step steps[] = {
      {"first side waits", a, token("s1"), PeerRole::Controller, Status::WaitingForPeer,
       std::nullopt},
      {"first side again still waits", a, token("s1"), PeerRole::Controller, Status::WaitingForPeer,
       std::nullopt},
      {"a side of another session does not pair", c, token("s2"), PeerRole::Controlled,
       Status::WaitingForPeer, std::nullopt},
      {"second side pairs", b, token("s1"), PeerRole::Controlled, Status::Paired, b},
      {"first side's next try hears Paired", a, token("s1"), PeerRole::Controller, Status::Paired,
       b},
      {"token of another allocation", c, token("s1", 4), PeerRole::Controlled, Status::InvalidToken,
       b},
      {"expired token", c, token("s1", 3, kNow), PeerRole::Controlled, Status::Expired, b},
      {"no role", c, token("s1"), PeerRole::Unspecified, Status::Unspecified, b},
      {"second side moves", b_moved, token("s1"), PeerRole::Controlled, Status::Paired, b_moved},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(bind(step.from, step.token, step.role), step.expected);
    EXPECT_EQ(table.peer_of(a), step.peer_of_a);
  }
  EXPECT_EQ(table.peer_of(b_moved), a);
  EXPECT_FALSE(table.peer_of(b)) << "the old address of a moved side is no longer forwarded";
  EXPECT_FALSE(table.peer_of(c)) << "a waiting side has nobody to forward to";
  EXPECT_EQ(table.session_count(), 2u);
}

TEST_F(RelayTableTest, RefusesNewSessionsBeyondItsCapacity) {
  for (std::size_t i = 0; i < kMaxRelaySessionsPerSocket; ++i) {
    ASSERT_EQ(bind(v4("192.0.2.1", static_cast<uint16_t>(1000 + i)), token(std::to_string(i)),
                   proto::PeerRole::Controller),
              Status::WaitingForPeer);
  }
  EXPECT_EQ(bind(v4("192.0.2.9", 9), token("one too many"), proto::PeerRole::Controller),
            Status::AtCapacity);
  EXPECT_EQ(bind(v4("192.0.2.9", 9), token("0"), proto::PeerRole::Controlled), Status::Paired)
      << "a known session still pairs";
}

// A relay on loopback with an issuer it trusts, and the sockets of two devices and a stranger.
class RelayLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    RelayOptions options;
    options.trusted_keys.push_back(issuer.public_key());
    relay = TestRelay::start(pool.get_executor(), options).value();
    allocation = relay->issue_allocation(issuer, "session-1", 60s).value();
    relay_address = udp_address(allocation);
  }
  void TearDown() override {
    relay.reset();
    pool.join();
  }

  // Sends a RelayBind from `socket` and returns the answer's status, checking its nonce and
  // that it came from the relay's allocation.
  std::optional<Status::Value> bind(LoopbackSocket& socket, proto::PeerRole::Value role,
                                    const proto::SignedRelayToken& token,
                                    std::chrono::milliseconds limit = 2s) {
    const uint64_t nonce = ++next_nonce;
    socket.send(bind_datagram(token, role, nonce), relay_address);
    const auto got = socket.receive(limit);
    if (!got) return std::nullopt;
    EXPECT_EQ(got->from, relay_address);
    const auto result = bind_result(*got);
    if (!result) {
      ADD_FAILURE() << "not a RelayBindResult";
      return std::nullopt;
    }
    EXPECT_EQ(result->nonce(), nonce);
    return result->status();
  }
  std::optional<Status::Value> bind(LoopbackSocket& socket, proto::PeerRole::Value role) {
    return bind(socket, role, allocation.token());
  }

  asio::thread_pool pool{2};
  net::IdentityKey issuer = new_identity();
  std::unique_ptr<TestRelay> relay;
  proto::RelayAllocation allocation;
  Endpoint relay_address;
  uint64_t next_nonce = 0xFFFF'FFFF'FFFF'FF00ull;
  LoopbackSocket controller, controlled, stranger;
};

TEST_F(RelayLoopback, PairsTheTwoDevicesAndForwardsOnlyBetweenThem) {
  EXPECT_EQ(
      allocation.endpoint().relay_key().ed25519(),
      std::string(relay->identity().public_key().begin(), relay->identity().public_key().end()));
  const std::vector<uint8_t> early = {0xC0, 1, 2, 3};
  EXPECT_EQ(bind(controller, proto::PeerRole::Controller), Status::WaitingForPeer);
  controller.send(early, relay_address);
  EXPECT_EQ(bind(controller, proto::PeerRole::Controller), Status::WaitingForPeer);
  EXPECT_EQ(bind(controlled, proto::PeerRole::Controlled), Status::Paired);
  EXPECT_FALSE(controlled.receive(50ms)) << "nothing sent before the pairing is delivered";
  EXPECT_EQ(bind(controller, proto::PeerRole::Controller), Status::Paired);

  // QUIC-looking bytes, a connectivity check and an empty datagram all pass, both ways.
  proto::TransportPacket check;
  check.mutable_connectivitycheck()->set_transaction_id(5);
  std::array<uint8_t, proto::kTransportDatagramBufferSize> buffer{};
  const size_t check_length = proto::encode_transport_datagram(check, buffer).value();
  const std::vector<std::vector<uint8_t>> payloads = {
      {0x40, 9, 9},
      std::vector<uint8_t>(1400, 0xAB),
      {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(check_length)},
      {},
  };
  for (const auto& payload : payloads) {
    controller.send(payload, relay_address);
    auto at_controlled = controlled.receive();
    ASSERT_TRUE(at_controlled);
    EXPECT_EQ(at_controlled->bytes, payload);
    EXPECT_EQ(at_controlled->from, relay_address);
    controlled.send(payload, relay_address);
    auto at_controller = controller.receive();
    ASSERT_TRUE(at_controller);
    EXPECT_EQ(at_controller->bytes, payload);
  }

  // A stranger reaches nobody, even with the session's token it is no side of a pair.
  stranger.send(early, relay_address);
  EXPECT_FALSE(controller.receive(50ms));
  EXPECT_FALSE(controlled.receive(50ms));

  const RelayCounters counts = relay->counters();
  EXPECT_EQ(counts.binds, 4u);
  EXPECT_EQ(counts.answers, 4u);
  EXPECT_EQ(counts.forwarded, 2 * payloads.size());
  EXPECT_EQ(counts.dropped, 2u);
}

TEST_F(RelayLoopback, LosesForwardedDatagramsWithTheKnobsProbability) {
  ASSERT_EQ(bind(controller, proto::PeerRole::Controller), Status::WaitingForPeer);
  ASSERT_EQ(bind(controlled, proto::PeerRole::Controlled), Status::Paired);
  const std::vector<uint8_t> payload = {0x40, 1, 2, 3};
  struct Outcome {
    uint64_t forwarded = 0;
    uint64_t lost = 0;
    uint64_t arrived = 0;
  };
  // Sends `count` datagrams, waits until the relay has decided on each, and takes what
  // reached the other side.
  auto send = [&](uint64_t count) {
    const RelayCounters before = relay->counters();
    for (uint64_t n = 0; n < count; ++n) controller.send(payload, relay_address);
    Outcome outcome;
    for (int tries = 0; tries < 400; ++tries) {
      const RelayCounters now = relay->counters();
      outcome.forwarded = now.forwarded - before.forwarded;
      outcome.lost = now.lost - before.lost;
      if (outcome.forwarded + outcome.lost >= count) break;
      std::this_thread::sleep_for(5ms);
    }
    while (outcome.arrived < outcome.forwarded && controlled.receive(2s)) ++outcome.arrived;
    EXPECT_FALSE(controlled.receive(20ms)) << "more arrived than the relay forwarded";
    return outcome;
  };

  relay->configure([](RelayKnobs& k) { k.drop_probability = 1; });
  const Outcome all_lost = send(20);
  EXPECT_EQ(all_lost.lost, 20u);
  EXPECT_EQ(all_lost.arrived, 0u);
  // The relay's own answers are not forwarded traffic: a side can still bind during the loss.
  EXPECT_EQ(bind(controller, proto::PeerRole::Controller), Status::Paired);

  relay->configure([](RelayKnobs& k) { k.drop_probability = 0.5; });
  const Outcome half = send(200);
  EXPECT_EQ(half.forwarded + half.lost, 200u);
  EXPECT_EQ(half.arrived, half.forwarded);
  EXPECT_GT(half.lost, 60u);
  EXPECT_LT(half.lost, 140u);

  relay->configure([](RelayKnobs& k) { k.drop_probability = 0; });
  const Outcome none_lost = send(20);
  EXPECT_EQ(none_lost.lost, 0u);
  EXPECT_EQ(none_lost.arrived, 20u);
}

TEST(RelayCommand, ReadsDropProbabilitiesAndRefusesTheRest) {
  struct Case {
    std::string_view line;
    std::optional<double> probability;  // none: refused
  };
  const Case cases[] = {
      {"drop 0.02", 0.02}, {"drop 1\n", 1.0}, {"  drop\t0  \r\n", 0.0},
      {"drop 0", 0.0},     {"drop 1.5", {}},  {"drop -0.1", {}},
      {"drop", {}},        {"drop ", {}},     {"drop x", {}},
      {"drop 0.5 1", {}},  {"dropp 0.5", {}}, {"drop nan", {}},
      {"drop inf", {}},    {"", {}},          {"quit", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    const auto parsed = parse_relay_drop_command(c.line);
    if (c.probability) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_DOUBLE_EQ(*parsed, *c.probability);
    } else {
      EXPECT_FALSE(parsed);
    }
  }
}

TEST_F(RelayLoopback, RefusesTokensItCannotAccept) {
  const net::IdentityKey stranger_key = new_identity();
  const auto other = relay->issue_allocation(issuer, "session-2", 60s).value();
  struct Case {
    const char* name;
    proto::SignedRelayToken token;
    Status::Value expected;
  };
  const Case cases[] = {
      {"issuer the relay does not trust",
       mint_relay_token(stranger_key, decode_relay_grant(allocation.token().token()).value())
           .value(),
       Status::InvalidToken},
      {"token of another allocation", other.token(), Status::InvalidToken},
      {"expired", mint_relay_token(issuer, RelayGrant{1, unix_now_ms() - 1, "session-1"}).value(),
       Status::Expired},
      {"no token", proto::SignedRelayToken(), Status::InvalidToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bind(controller, proto::PeerRole::Controller, c.token), c.expected);
  }
  // None of them bound anything: the real token's first side still waits.
  EXPECT_EQ(bind(controlled, proto::PeerRole::Controlled), Status::WaitingForPeer);

  // Once trusted, the stranger's tokens are accepted.
  relay->trust(stranger_key.public_key());
  EXPECT_EQ(bind(controller, proto::PeerRole::Controller, cases[0].token), Status::Paired);
}

TEST_F(RelayLoopback, KnobsForceTheStatusSilenceOrDelayTheAnswer) {
  relay->configure([](RelayKnobs& k) { k.forced_status = Status::AtCapacity; });
  EXPECT_EQ(bind(controller, proto::PeerRole::Controller), Status::AtCapacity);
  relay->configure([](RelayKnobs& k) { k.forced_status = Status::Paired; });
  EXPECT_EQ(bind(controlled, proto::PeerRole::Controlled), Status::Paired)
      << "the forced status hides the real one";

  relay->configure([](RelayKnobs& k) {
    k.forced_status.reset();
    k.silent = true;
  });
  EXPECT_EQ(bind(controller, proto::PeerRole::Controller, allocation.token(), 300ms), std::nullopt);

  relay->configure([](RelayKnobs& k) {
    k.silent = false;
    k.answer_delay = 250ms;
  });
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(bind(controller, proto::PeerRole::Controller), Status::Paired)
      << "the bindings recorded under the forced status still count";
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 250ms);

  // The relay counts an answer once its send completed, which may be after it arrived.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (relay->counters().answers < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  const RelayCounters counts = relay->counters();
  EXPECT_EQ(counts.binds, 4u);
  EXPECT_EQ(counts.answers, 3u);
}

TEST_F(RelayLoopback, AnswersPingsAndEndsAfterItsLifetime) {
  proto::RelayPacket ping;
  ping.mutable_relayping()->set_nonce(42);
  ping.mutable_relayping()->set_sent_us(1234);
  std::array<uint8_t, proto::kRelayDatagramBufferSize> buffer{};
  const size_t length = proto::encode_relay_datagram(ping, buffer).value();
  controller.send(std::span(buffer.data(), length), relay_address);
  const auto pong = controller.receive();
  ASSERT_TRUE(pong);
  const auto decoded = proto::decode_relay_datagram(pong->bytes).value();
  EXPECT_EQ(decoded.relaypong().nonce(), 42u);
  EXPECT_EQ(decoded.relaypong().echoed_sent_us(), 1234u);

  RelayOptions options;
  options.lifetime = 100ms;
  auto short_lived = TestRelay::start(pool.get_executor(), options).value();
  const auto own = short_lived->issue_allocation(short_lived->identity(), "s", 60s).value();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!short_lived->stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(short_lived->stopped());
  EXPECT_EQ(short_lived->allocate().error(), asio::error::operation_aborted);
  controlled.send(bind_datagram(own.token(), proto::PeerRole::Controller, 1), udp_address(own));
  EXPECT_FALSE(controlled.receive(200ms)) << "a stopped relay answers nothing";
}

// What the rendezvous service puts into its offers: allocations of its relay, with tokens the
// relay accepts once it trusts the service, or tokens for a relay's shared port.
TEST(RendezvousRelay, OffersCarryTokensTheRelayAccepts) {
  asio::thread_pool pool(2);
  {
    auto service = RendezvousService::start(pool.get_executor()).value();
    RelayOptions options;
    options.shared_port = 0;
    options.trusted_keys.push_back(service->public_key());
    std::shared_ptr<TestRelay> relay = TestRelay::start(pool.get_executor(), options).value();
    EXPECT_FALSE(service->relay_allocation("none configured"));

    proto::RelayEndpoint shared = relay_endpoint(*relay->shared_address(), {});
    service->configure([&](RendezvousKnobs& k) { k.session_relay = shared; });
    const auto on_shared_port = service->relay_allocation("session-a").value();
    service->configure([&](RendezvousKnobs& k) { k.relay = relay; });
    const auto own_allocation = service->relay_allocation("session-b").value();
    EXPECT_NE(udp_address(own_allocation), *relay->shared_address());

    for (const auto* allocation : {&on_shared_port, &own_allocation}) {
      const Endpoint at = udp_address(*allocation);
      LoopbackSocket a, b;
      uint64_t nonce = 0;
      auto status = [&](LoopbackSocket& s, proto::PeerRole::Value role) -> Status::Value {
        s.send(bind_datagram(allocation->token(), role, ++nonce), at);
        const auto got = s.receive();
        if (!got) return Status::Unspecified;
        return bind_result(*got).value_or(proto::RelayBindResult()).status();
      };
      EXPECT_EQ(status(a, proto::PeerRole::Controller), Status::WaitingForPeer);
      EXPECT_EQ(status(b, proto::PeerRole::Controlled), Status::Paired);
      const std::vector<uint8_t> payload = {0x41, 0x42};
      a.send(payload, at);
      const auto forwarded = b.receive();
      ASSERT_TRUE(forwarded);
      EXPECT_EQ(forwarded->bytes, payload);
    }

    // A relay that does not trust the service refuses its tokens.
    std::shared_ptr<TestRelay> untrusting = TestRelay::start(pool.get_executor()).value();
    service->configure([&](RendezvousKnobs& k) { k.relay = untrusting; });
    const auto refused = service->relay_allocation("session-c").value();
    LoopbackSocket c;
    c.send(bind_datagram(refused.token(), proto::PeerRole::Controller, 1), udp_address(refused));
    const auto answer = c.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(bind_result(*answer).value().status(), Status::InvalidToken);
  }
  pool.join();
}

}  // namespace
}  // namespace velm::testing
