#include "velm/core/path/path_attempt.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "support/fake_relay.hpp"
#include "support/loopback_core.hpp"
#include "support/loopback_peer.hpp"
#include "velm/net/async/sleep.hpp"
#include "velm/net/crypto/check_mac.hpp"
#include "velm/net/quic/socket_address.hpp"
#include "velm/proto/demux.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const Bytes kSession(16, 0xC3);
const Bytes kKey(32, 0x19);

UdpEndpoint v4(const char* ip, uint16_t port) {
  return UdpEndpoint(asio::ip::make_address_v4(ip), port);
}

proto::SocketAddress wire(const std::string& ip_bytes, uint32_t port) {
  proto::SocketAddress a;
  a.set_ip(ip_bytes);
  a.set_port(port);
  return a;
}

std::string ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                     static_cast<char>(d)};
}

proto::Candidate candidate(const proto::SocketAddress& address, uint32_t priority) {
  proto::Candidate c;
  c.set_kind(proto::CandidateKind::Host);
  *c.mutable_address() = address;
  c.set_priority(priority);
  return c;
}

proto::Candidate candidate(const UdpEndpoint& address, uint32_t priority) {
  return candidate(net::ip_to_bytes(address), priority);
}

TEST(PeerAddresses, KeepsUsableIpv4CandidatesByPriorityOnceEach) {
  const std::string v6(16, '\x20');
  struct Case {
    std::string name;
    std::vector<proto::Candidate> candidates;
    std::vector<UdpEndpoint> expected;
  };
  // Priorities 100, 119, 102, 117, ... (all distinct): neither the offer's order nor its
  // reverse. The best sixteen are 119 down to 104.
  std::vector<proto::Candidate> twenty;
  for (uint16_t i = 0; i < 20; ++i) {
    const uint32_t priority = i % 2 == 0 ? 100u + i : 120u - i;
    twenty.push_back(candidate(v4("198.51.100.1", static_cast<uint16_t>(5000 + i)), priority));
  }
  std::vector<UdpEndpoint> top_sixteen;
  for (const uint16_t i : {1, 18, 3, 16, 5, 14, 7, 12, 9, 10, 11, 8, 13, 6, 15, 4}) {
    top_sixteen.push_back(v4("198.51.100.1", static_cast<uint16_t>(5000 + i)));
  }
  proto::Candidate no_address;
  no_address.set_priority(900);

  const std::vector<Case> cases = {
      {"the offer's example",
       {candidate(wire(ip4(192, 0, 2, 1), 4000), 100), candidate(wire(v6, 4000), 300),
        candidate(wire(ip4(192, 0, 2, 1), 4000), 200),
        candidate(wire(ip4(198, 51, 100, 2), 0), 400)},
       {v4("192.0.2.1", 4000)}},
      {"twenty distinct candidates give the sixteen best", twenty, top_sixteen},
      {"equal priorities keep the offer's order",
       {candidate(v4("192.0.2.3", 1), 5), candidate(v4("192.0.2.1", 1), 5),
        candidate(v4("192.0.2.2", 1), 5)},
       {v4("192.0.2.3", 1), v4("192.0.2.1", 1), v4("192.0.2.2", 1)}},
      {"a duplicate keeps the place of its best copy",
       {candidate(v4("192.0.2.1", 1), 10), candidate(v4("192.0.2.2", 1), 20),
        candidate(v4("192.0.2.1", 1), 30)},
       {v4("192.0.2.1", 1), v4("192.0.2.2", 1)}},
      {"unusable addresses are skipped",
       {no_address, candidate(wire(ip4(0, 0, 0, 0), 4000), 800),
        candidate(wire(ip4(192, 0, 2, 9), 70000), 700), candidate(wire(ip4(192, 0, 2, 9), 0), 600),
        candidate(wire(std::string(5, '\x01'), 4000), 500), candidate(wire("", 4000), 450),
        candidate(wire(ip4(192, 0, 2, 9), 65535), 1)},
       {v4("192.0.2.9", 65535)}},
      {"no candidates", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peer_addresses_of(c.candidates), c.expected) << c.name;
  }
}

// The dedup happens before the cap: duplicates among the best do not cost a place.
TEST(PeerAddresses, DuplicatesDoNotTakePlacesFromDistinctAddresses) {
  std::vector<proto::Candidate> candidates;
  for (uint16_t i = 0; i < 10; ++i) {
    candidates.push_back(candidate(v4("192.0.2.1", static_cast<uint16_t>(1 + i)), 1000));
    candidates.push_back(candidate(v4("192.0.2.1", static_cast<uint16_t>(1 + i)), 999));
  }
  for (uint16_t i = 0; i < 10; ++i) {
    candidates.push_back(candidate(v4("192.0.2.2", static_cast<uint16_t>(1 + i)), 10));
  }
  const std::vector<UdpEndpoint> got = peer_addresses_of(candidates);
  ASSERT_EQ(got.size(), kMaxPeerAddresses);
  EXPECT_EQ(got[9], v4("192.0.2.1", 10));
  EXPECT_EQ(got[10], v4("192.0.2.2", 1));
  EXPECT_EQ(got[15], v4("192.0.2.2", 6));
}

proto::RelayAllocation allocation(std::optional<proto::SocketAddress> udp, bool token) {
  proto::RelayAllocation relay;
  relay.mutable_endpoint()->set_relay_id("relay-1");
  if (udp) *relay.mutable_endpoint()->mutable_udp_address() = *udp;
  if (token) {
    relay.mutable_token()->set_token("opaque");
    relay.mutable_token()->set_signature("sig");
  }
  return relay;
}

TEST(RelayAddress, NamesOnlyAnIpv4UdpAddress) {
  proto::RelayAllocation no_endpoint;
  no_endpoint.mutable_token()->set_token("opaque");
  struct Case {
    std::string name;
    std::optional<proto::RelayAllocation> relay;
    std::optional<UdpEndpoint> expected;
  };
  const std::vector<Case> cases = {
      {"no allocation", std::nullopt, std::nullopt},
      {"no endpoint", no_endpoint, std::nullopt},
      {"no UDP address", allocation(std::nullopt, true), std::nullopt},
      {"IPv6", allocation(wire(std::string(16, '\x20'), 3478), true), std::nullopt},
      {"port above 65535", allocation(wire(ip4(198, 51, 100, 20), 65536), true), std::nullopt},
      {"IPv4", allocation(wire(ip4(198, 51, 100, 20), 3478), true), v4("198.51.100.20", 3478)},
      {"IPv4 without a token", allocation(wire(ip4(198, 51, 100, 20), 3478), false),
       v4("198.51.100.20", 3478)},
  };
  for (const Case& c : cases) EXPECT_EQ(relay_address_of(c.relay), c.expected) << c.name;
}

TEST(PathRoute, TextNamesTheMemberAndTheAddress) {
  struct Case {
    PathRoute route;
    std::string text;
  };
  const std::vector<Case> cases = {
      {PathRoute::Direct{v4("203.0.113.7", 49152)}, "Direct(203.0.113.7:49152)"},
      {PathRoute::Relay{v4("198.51.100.20", 3478)}, "Relay(198.51.100.20:3478)"},
      {PathRoute::Direct{UdpEndpoint(asio::ip::make_address("2001:db8::1"), 4000)},
       "Direct([2001:db8::1]:4000)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.route.text(), c.text);
}

class PathAttemptTest : public ::testing::Test {
 protected:
  PathAttemptParams params(std::vector<proto::Candidate> candidates,
                           std::optional<proto::RelayAllocation> relay,
                           proto::PeerRole::Value role = proto::PeerRole::Controller) const {
    return PathAttemptParams{std::move(relay), kSession, kKey, std::move(candidates), role};
  }

  // A MAC-valid answer to a check with this transaction ID and send time, as the peer's
  // router would make it for a check seen from `observed`.
  static Bytes answer(uint32_t transaction_id, uint64_t sent_us, const UdpEndpoint& observed) {
    const proto::SocketAddress seen = net::ip_to_bytes(observed);
    const net::Digest mac = net::check_response_mac(
        kKey, kSession, transaction_id, sent_us,
        net::ByteView(reinterpret_cast<const uint8_t*>(seen.ip().data()), seen.ip().size()),
        static_cast<uint16_t>(seen.port()));
    proto::TransportPacket packet;
    auto& response = *packet.mutable_connectivitycheckresponse();
    response.set_session_id(std::string(kSession.begin(), kSession.end()));
    response.set_transaction_id(transaction_id);
    response.set_echoed_sent_us(sent_us);
    *response.mutable_observed_address() = seen;
    response.set_mac(mac.data(), 16);
    Bytes out(proto::kTransportDatagramBufferSize);
    out.resize(proto::encode_transport_datagram(packet, out).value());
    return out;
  }

  std::optional<PathEvent> next_event(PathAttempt& attempt, std::chrono::milliseconds limit) {
    auto wait = [](PathAttempt& a,
                   std::chrono::milliseconds l) -> asio::awaitable<std::optional<PathEvent>> {
      auto got = co_await net::with_timeout(a.next_event(), l);
      if (got) co_return std::move(*got);
      co_return std::nullopt;
    };
    auto future = asio::co_spawn(pool_, wait(attempt, limit), asio::use_future);
    return testing::wait_or_abort(future, limit + 10s);
  }

  asio::thread_pool pool_{4};
  testing::LoopbackCore core_{pool_.get_executor()};
};

TEST_F(PathAttemptTest, WithoutUsableRelayTheOutcomeIsUnavailableAtOnce) {
  testing::FakeRelay relay(testing::FakeRelay::always(proto::RelayBindStatus::Paired));
  const proto::SocketAddress relay_wire = net::ip_to_bytes(relay.address());
  struct Case {
    std::string name;
    std::optional<proto::RelayAllocation> relay;
    std::optional<UdpEndpoint> relay_address;
  };
  const std::vector<Case> cases = {
      {"no allocation", std::nullopt, std::nullopt},
      {"IPv6 relay address", allocation(wire(std::string(16, '\x20'), 3478), true), std::nullopt},
      {"no token", allocation(relay_wire, false), relay.address()},
  };
  // Held to the end, so that a relay task started by mistake would still be running.
  std::vector<net::WatchSender<bool>> stops;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [stop_sender, stop] = net::make_watch(pool_.get_executor(), false);
    stops.push_back(std::move(stop_sender));
    PathAttempt attempt = start_path_attempt(core_.services(), params({}, c.relay), stop);
    EXPECT_EQ(attempt.relay_address(), c.relay_address);
    EXPECT_EQ(attempt.relay_outcome().borrow(), RelayOutcome(RelayOutcome::Unavailable{}));
    EXPECT_TRUE(attempt.relay_outcome().is_closed());
    EXPECT_TRUE(attempt.peer_addresses().empty());
    // The router still holds the session so that it answers the peer's checks.
    EXPECT_EQ(core_.router()->path_check_count(), 1u);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(relay.requests().empty()) << "a relay request without a token";
  EXPECT_EQ(core_.router()->path_check_count(), 0u) << "a dropped attempt left its entry";
}

TEST_F(PathAttemptTest, BindsTheRelayOfTheAllocation) {
  testing::FakeRelay relay(testing::FakeRelay::always(proto::RelayBindStatus::Paired));
  auto [stop_sender, stop] = net::make_watch(pool_.get_executor(), false);
  PathAttempt attempt = start_path_attempt(
      core_.services(),
      params({}, allocation(net::ip_to_bytes(relay.address()), true), proto::PeerRole::Controlled),
      stop);
  EXPECT_EQ(attempt.relay_address(), relay.address());

  auto wait = [](net::WatchReceiver<RelayOutcome>& outcome) {
    return outcome.wait_for([](const RelayOutcome& o) { return !o.is_pending(); });
  };
  auto future = asio::co_spawn(pool_, wait(attempt.relay_outcome()), asio::use_future);
  const std::optional<RelayOutcome> outcome = testing::wait_or_abort(future, 5s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, RelayOutcome(RelayOutcome::Bound{relay.address()}));
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(relay.requests()[0].bind.token().token(), "opaque");
  EXPECT_EQ(relay.requests()[0].bind.role(), proto::PeerRole::Controlled);
}

TEST_F(PathAttemptTest, CountsOnlyAnswersFromTheAddressAndCheckThisAttemptSent) {
  testing::LoopbackPeer peer, forger;
  auto [stop_sender, stop] = net::make_watch(pool_.get_executor(), false);
  PathAttempt attempt =
      start_path_attempt(core_.services(), params({candidate(peer.address(), 100)}, {}), stop);
  ASSERT_EQ(attempt.peer_addresses(), std::vector<UdpEndpoint>{peer.address()});

  auto got = peer.receive(5s);
  ASSERT_TRUE(got.has_value());
  auto packet = proto::decode_transport_datagram(got->bytes);
  ASSERT_TRUE(packet.has_value() && packet->has_connectivitycheck());
  const proto::ConnectivityCheck& check = packet->connectivitycheck();
  stop_sender.send(true);  // no further checks

  // Every answer below passes the router's MAC check; only the last one answers a check this
  // attempt sent, from the address it was sent to.
  const Bytes genuine = answer(check.transaction_id(), check.sent_us(), core_.address());
  forger.send(genuine, core_.address());  // a copy replayed from elsewhere
  peer.send(answer(check.transaction_id() ^ 1, check.sent_us(), core_.address()),
            core_.address());  // a check never sent
  peer.send(answer(check.transaction_id(), check.sent_us() + 1, core_.address()),
            core_.address());  // another send time
  peer.send(genuine, core_.address());

  const std::optional<PathEvent> event = next_event(attempt, 5s);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->from, peer.address());
  EXPECT_EQ(event->transaction_id, check.transaction_id());
  EXPECT_EQ(event->echoed_sent_us, check.sent_us());
  EXPECT_EQ(event->observed, core_.address());
  // Nothing else gets through, whatever order the datagrams arrived in.
  EXPECT_FALSE(next_event(attempt, 200ms).has_value());

  // Released, the attempt reports the end of its events and the router forgets the session.
  attempt.release_path_checks();
  EXPECT_FALSE(attempt.holds_path_checks());
  EXPECT_EQ(core_.router()->path_check_count(), 0u);
  EXPECT_FALSE(next_event(attempt, 5s).has_value());
}

TEST_F(PathAttemptTest, TwoDevicesFindEachOtherOverLoopback) {
  testing::LoopbackCore other(pool_.get_executor());
  auto [stop_sender, stop] = net::make_watch(pool_.get_executor(), false);
  auto [other_stop_sender, other_stop] = net::make_watch(pool_.get_executor(), false);
  PathAttempt controller = start_path_attempt(
      core_.services(), params({candidate(other.address(), 100)}, {}, proto::PeerRole::Controller),
      stop);
  PathAttempt controlled = start_path_attempt(
      other.services(), params({candidate(core_.address(), 100)}, {}, proto::PeerRole::Controlled),
      other_stop);

  const std::optional<PathEvent> at_controller = next_event(controller, 5s);
  const std::optional<PathEvent> at_controlled = next_event(controlled, 5s);
  ASSERT_TRUE(at_controller.has_value());
  ASSERT_TRUE(at_controlled.has_value());
  EXPECT_EQ(at_controller->from, other.address());
  EXPECT_EQ(at_controller->observed, core_.address());
  EXPECT_EQ(at_controlled->from, core_.address());
  EXPECT_EQ(at_controlled->observed, other.address());
  EXPECT_EQ(PathRoute(PathRoute::Direct{at_controller->from}).address(), other.address());
  stop_sender.send(true);
  other_stop_sender.send(true);
}

}  // namespace
}  // namespace velm::core
