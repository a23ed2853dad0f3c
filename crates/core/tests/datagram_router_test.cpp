#include "velm/core/router/datagram_router.hpp"

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "support/loopback_peer.hpp"
#include "velm/net/async/sleep.hpp"
#include "velm/net/crypto/check_mac.hpp"
#include "velm/net/quic/quic_config.hpp"
#include "velm/net/quic/quic_endpoint.hpp"
#include "velm/net/quic/socket_address.hpp"
#include "velm/proto/demux.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const Bytes kSession(16, 0xA5);
const Bytes kKey(32, 0x3C);
const Bytes kOtherKey(32, 0x3D);

UdpEndpoint v4(const char* ip, uint16_t port) {
  return UdpEndpoint(asio::ip::make_address_v4(ip), port);
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes encode(const proto::TransportPacket& packet) {
  Bytes out(proto::kTransportDatagramBufferSize);
  out.resize(proto::encode_transport_datagram(packet, out).value());
  return out;
}

Bytes encode(const proto::RelayPacket& packet) {
  Bytes out(proto::kRelayDatagramBufferSize);
  out.resize(proto::encode_relay_datagram(packet, out).value());
  return out;
}

struct CheckSpec {
  Bytes key = kKey;
  int32_t role = 1;
  uint8_t mac_role = 1;  // the role byte the sender's MAC covers
  uint32_t transaction_id = 0x01020304;
  uint64_t sent_us = 123456789;
  size_t padding = 24;
  int corrupt_mac_byte = -1;
  Bytes session = kSession;
};

Bytes check_datagram(const CheckSpec& s) {
  proto::TransportPacket packet;
  auto& check = *packet.mutable_connectivitycheck();
  check.set_session_id(text(s.session));
  check.set_sender_role(static_cast<proto::PeerRole::Value>(s.role));
  check.set_transaction_id(s.transaction_id);
  check.set_sent_us(s.sent_us);
  auto mac = net::check_request_mac(s.key, s.session, s.mac_role, s.transaction_id, s.sent_us);
  if (s.corrupt_mac_byte >= 0) mac[static_cast<size_t>(s.corrupt_mac_byte)] ^= 0x01;
  check.set_mac(std::string(mac.begin(), mac.begin() + 16));
  if (s.padding > 0) check.set_padding(std::string(s.padding, '\0'));
  return encode(packet);
}

struct ResponseSpec {
  Bytes key = kKey;
  uint32_t transaction_id = 99;
  uint64_t echoed = 5555;
  std::optional<proto::SocketAddress> observed;
  uint16_t mac_port = 0;  // the port the MAC covers
  bool corrupt = false;
};

Bytes response_datagram(const ResponseSpec& s) {
  proto::TransportPacket packet;
  auto& r = *packet.mutable_connectivitycheckresponse();
  r.set_session_id(text(kSession));
  r.set_transaction_id(s.transaction_id);
  r.set_echoed_sent_us(s.echoed);
  std::string ip;
  if (s.observed) {
    *r.mutable_observed_address() = *s.observed;
    ip = s.observed->ip();
  }
  auto mac = net::check_response_mac(
      s.key, kSession, s.transaction_id, s.echoed,
      net::ByteView(reinterpret_cast<const uint8_t*>(ip.data()), ip.size()), s.mac_port);
  if (s.corrupt) mac[3] ^= 0x80;
  r.set_mac(std::string(mac.begin(), mac.begin() + 16));
  return encode(packet);
}

proto::SocketAddress wire(const std::string& ip, uint32_t port) {
  proto::SocketAddress a;
  a.set_ip(ip);
  a.set_port(port);
  return a;
}

Bytes nat_answer(uint32_t transaction_id, std::optional<proto::SocketAddress> observed) {
  proto::TransportPacket packet;
  auto& r = *packet.mutable_natproberesponse();
  r.set_transaction_id(transaction_id);
  if (observed) *r.mutable_observed_address() = *observed;
  return encode(packet);
}

class RouterTest : public ::testing::Test {
 protected:
  ~RouterTest() override { pool_.join(); }

  template <class T>
  T run(asio::awaitable<T> body) {
    auto future = asio::co_spawn(pool_, std::move(body), asio::use_future);
    if (future.wait_for(5s) != std::future_status::ready) std::abort();
    return future.get();
  }

  asio::thread_pool pool_{1};
  std::shared_ptr<DatagramRouter> router_ = std::make_shared<DatagramRouter>(pool_.get_executor());
  const UdpEndpoint peer_ = v4("192.0.2.7", 40000);
};

TEST_F(RouterTest, AnswersOnlyVerifiedChecksOfRegisteredSessions) {
  struct Case {
    std::string name;
    CheckSpec check;
    bool registered;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"valid check", {}, true, true},
      {"unregistered session", {}, false, false},
      {"one wrong MAC byte", {.corrupt_mac_byte = 15}, true, false},
      {"MAC under another key", {.key = kOtherKey}, true, false},
      {"other session id", {.session = Bytes(16, 0x11)}, true, false},
      {"role beyond one byte verified as 0", {.role = 300, .mac_role = 0}, true, true},
      {"role beyond one byte is not truncated", {.role = 300, .mac_role = 44}, true, false},
      {"negative role verified as 0", {.role = -1, .mac_role = 0}, true, true},
      {"role 2", {.role = 2, .mac_role = 2}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PathCheckEntry> entry;
    if (c.registered) entry.emplace(router_->register_path_checks(kSession, kKey));
    auto answer = router_->dispatch(peer_, check_datagram(c.check));
    ASSERT_EQ(answer.has_value(), c.answered);
    EXPECT_EQ(router_->path_check_count(), c.registered ? 1u : 0u);
    if (!answer) continue;

    auto decoded = proto::decode_transport_datagram(*answer);
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(decoded->has_connectivitycheckresponse());
    const auto& r = decoded->connectivitycheckresponse();
    EXPECT_EQ(r.session_id(), text(c.check.session));
    EXPECT_EQ(r.transaction_id(), c.check.transaction_id);
    EXPECT_EQ(r.echoed_sent_us(), c.check.sent_us);
    EXPECT_EQ(r.observed_address().ip(), std::string("\xC0\x00\x02\x07", 4));
    EXPECT_EQ(r.observed_address().port(), 40000u);
    const auto mac = net::check_response_mac(kKey, kSession, c.check.transaction_id,
                                             c.check.sent_us, Bytes{0xC0, 0x00, 0x02, 0x07}, 40000);
    EXPECT_EQ(r.mac(), std::string(mac.begin(), mac.begin() + 16));
    // Not a PathEvent: answering a check tells this side nothing.
    EXPECT_EQ(entry->receiver().size(), 0u);
  }
}

TEST_F(RouterTest, AnswerIsNeverLargerThanItsCheck) {
  auto entry = router_->register_path_checks(kSession, kKey);
  const auto padded = router_->dispatch(peer_, check_datagram({}));
  ASSERT_TRUE(padded);
  const size_t answer_size = padded->size();
  // Find paddings that make the check exactly the answer's size and one byte shorter.
  std::optional<size_t> exact, shorter;
  for (size_t p = 0; p < 64; ++p) {
    const size_t size = check_datagram({.padding = p}).size();
    if (size == answer_size) exact = p;
    if (size + 1 == answer_size) shorter = p;
  }
  ASSERT_TRUE(exact && shorter);
  EXPECT_TRUE(router_->dispatch(peer_, check_datagram({.padding = *exact})));
  EXPECT_FALSE(router_->dispatch(peer_, check_datagram({.padding = *shorter})));
  EXPECT_FALSE(router_->dispatch(peer_, check_datagram({.padding = 0})));
}

TEST_F(RouterTest, VerifiedResponsesBecomePathEvents) {
  const std::string ip4("\x0A\x00\x00\x05", 4);
  struct Case {
    std::string name;
    ResponseSpec response;
    bool event;
    std::optional<UdpEndpoint> observed;
  };
  const std::vector<Case> cases = {
      {"valid response",
       {.observed = wire(ip4, 6000), .mac_port = 6000},
       true,
       v4("10.0.0.5", 6000)},
      {"IPv6 observed address",
       {.observed = wire(std::string(15, '\0') + "\x01", 7), .mac_port = 7},
       true,
       UdpEndpoint(asio::ip::make_address_v6("::1"), 7)},
      {"port 70000 verified as 0, no observed address",
       {.observed = wire(ip4, 70000), .mac_port = 0},
       true,
       std::nullopt},
      {"5-byte IP verified as received, no observed address",
       {.observed = wire(std::string(5, '\x01'), 80), .mac_port = 80},
       true,
       std::nullopt},
      {"no observed address", {.observed = std::nullopt}, false, std::nullopt},
      {"wrong MAC",
       {.observed = wire(ip4, 6000), .mac_port = 6000, .corrupt = true},
       false,
       std::nullopt},
      {"MAC over the wrong port",
       {.observed = wire(ip4, 6000), .mac_port = 6001},
       false,
       std::nullopt},
      {"other key",
       {.key = kOtherKey, .observed = wire(ip4, 6000), .mac_port = 6000},
       false,
       std::nullopt},
  };
  auto entry = router_->register_path_checks(kSession, kKey);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(router_->dispatch(peer_, response_datagram(c.response)));
    auto event = entry.receiver().try_receive();
    ASSERT_EQ(event.has_value(), c.event);
    if (!event) continue;
    EXPECT_EQ(*event, (PathEvent{peer_, c.observed, c.response.echoed, c.response.transaction_id}));
  }
  entry.receiver().try_receive();
  // The same response for a session that is not registered yields nothing.
  router_->unregister_path_checks(kSession);
  EXPECT_TRUE(entry.receiver().is_closed());
  EXPECT_FALSE(
      router_->dispatch(peer_, response_datagram({.observed = wire(ip4, 1), .mac_port = 1})));
  EXPECT_EQ(entry.receiver().size(), 0u);
}

TEST_F(RouterTest, FullPathEventChannelDropsAndTheRouterGoesOn) {
  auto entry = router_->register_path_checks(kSession, kKey);
  const std::string ip4("\x0A\x00\x00\x05", 4);
  for (uint32_t i = 0; i < kPathEventCapacity + 1; ++i) {
    router_->dispatch(
        peer_, response_datagram({.transaction_id = i, .observed = wire(ip4, 9), .mac_port = 9}));
  }
  EXPECT_EQ(entry.receiver().size(), kPathEventCapacity);
  EXPECT_EQ(entry.receiver().try_receive()->transaction_id, 0u);
  // Checks are still answered and waiters still served.
  EXPECT_TRUE(router_->dispatch(peer_, check_datagram({})));
  auto waiter = router_->register_nat_probe_waiter(8, peer_);
  router_->dispatch(peer_, nat_answer(8, wire(ip4, 9)));
  EXPECT_EQ(waiter.receiver().try_receive(), v4("10.0.0.5", 9));
}

TEST_F(RouterTest, ASecondRegistrationReplacesTheFirst) {
  std::optional<PathCheckEntry> first(router_->register_path_checks(kSession, kOtherKey));
  auto second = router_->register_path_checks(kSession, kKey);
  EXPECT_TRUE(first->receiver().is_closed());
  EXPECT_FALSE(second.receiver().is_closed());
  EXPECT_FALSE(router_->dispatch(peer_, check_datagram({.key = kOtherKey})));
  EXPECT_TRUE(router_->dispatch(peer_, check_datagram({})));
  // The replaced entry's end of life does not remove its successor.
  first.reset();
  EXPECT_EQ(router_->path_check_count(), 1u);
  EXPECT_TRUE(router_->dispatch(peer_, check_datagram({})));
}

TEST_F(RouterTest, PathCheckEntryUnregistersWhenDropped) {
  {
    auto entry = router_->register_path_checks(kSession, kKey);
    EXPECT_EQ(router_->path_check_count(), 1u);
  }
  EXPECT_EQ(router_->path_check_count(), 0u);
  EXPECT_FALSE(router_->dispatch(peer_, check_datagram({})));
}

TEST_F(RouterTest, NatProbeAnswerCountsOnlyFromTheProbeTarget) {
  const UdpEndpoint target = v4("198.51.100.1", 7701);
  const std::string ip4("\xCB\x00\x71\x05", 4);
  auto waiter = router_->register_nat_probe_waiter(42, target);

  struct Step {
    std::string name;
    UdpEndpoint from;
    Bytes datagram;
  };
  const std::vector<Step> ignored = {
      {"answer from another host", peer_, nat_answer(42, wire(ip4, 5000))},
      {"answer from the target's host on another port", v4("198.51.100.1", 7702),
       nat_answer(42, wire(ip4, 5000))},
      {"other transaction id", target, nat_answer(43, wire(ip4, 5000))},
  };
  for (const Step& s : ignored) {
    router_->dispatch(s.from, s.datagram);
    EXPECT_EQ(router_->nat_probe_waiter_count(), 1u) << s.name;
    EXPECT_FALSE(waiter.receiver().try_receive()) << s.name;
  }
  router_->dispatch(target, nat_answer(42, wire(ip4, 5000)));
  EXPECT_EQ(router_->nat_probe_waiter_count(), 0u);
  EXPECT_EQ(waiter.receiver().try_receive(), v4("203.0.113.5", 5000));
}

TEST_F(RouterTest, MalformedNatProbeAnswerClosesTheWaiter) {
  const UdpEndpoint target = v4("198.51.100.1", 7701);
  struct Case {
    std::string name;
    std::optional<proto::SocketAddress> observed;
  };
  const std::vector<Case> cases = {
      {"5-byte IP", wire(std::string(5, '\x01'), 5000)},
      {"port above 65535", wire(std::string(4, '\x01'), 65536)},
      {"no observed address", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto waiter = router_->register_nat_probe_waiter(7, target);
    router_->dispatch(target, nat_answer(7, c.observed));
    EXPECT_EQ(router_->nat_probe_waiter_count(), 0u);
    EXPECT_EQ(run(waiter.receiver().receive()), std::nullopt);
    // A second answer with the same id finds nothing.
    router_->dispatch(target, nat_answer(7, wire(std::string(4, '\x01'), 1)));
    EXPECT_EQ(router_->nat_probe_waiter_count(), 0u);
  }
}

TEST_F(RouterTest, WaitersLeaveNothingBehind) {
  const UdpEndpoint target = v4("198.51.100.1", 7701);
  {
    auto dropped = router_->register_nat_probe_waiter(1, target);
    auto relay = router_->register_relay_bind_waiter(1, target);
    EXPECT_EQ(router_->nat_probe_waiter_count(), 1u);
    EXPECT_EQ(router_->relay_bind_waiter_count(), 1u);
  }
  EXPECT_EQ(router_->nat_probe_waiter_count(), 0u);
  EXPECT_EQ(router_->relay_bind_waiter_count(), 0u);

  // A waiter whose wait was cancelled by a time-out is removed with its scope.
  const bool timed_out = run([this, target]() -> asio::awaitable<bool> {
    auto waiter = router_->register_nat_probe_waiter(2, target);
    auto outcome = co_await net::with_timeout(waiter.receiver().receive(), 10ms);
    co_return !outcome.has_value();
  }());
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(router_->nat_probe_waiter_count(), 0u);

  // Re-registering an id closes the older waiter; the older one's removal spares the newer.
  std::optional<NatProbeWaiter> older(router_->register_nat_probe_waiter(3, target));
  auto newer = router_->register_nat_probe_waiter(3, target);
  EXPECT_EQ(run(older->receiver().receive()), std::nullopt);
  older.reset();
  EXPECT_EQ(router_->nat_probe_waiter_count(), 1u);
  router_->dispatch(target, nat_answer(3, wire(std::string("\x01\x02\x03\x04", 4), 9)));
  EXPECT_EQ(newer.receiver().try_receive(), v4("1.2.3.4", 9));
}

TEST_F(RouterTest, RelayBindResultsCompleteTheirWaiterFromTheRelayOnly) {
  const UdpEndpoint relay = v4("203.0.113.9", 3478);
  auto waiter = router_->register_relay_bind_waiter(0xDEADBEEFCAFEull, relay);
  auto result = [](uint64_t nonce, int status) {
    proto::RelayPacket packet;
    packet.mutable_relaybindresult()->set_nonce(nonce);
    packet.mutable_relaybindresult()->set_status(
        static_cast<proto::RelayBindStatus::Value>(status));
    return encode(packet);
  };
  router_->dispatch(peer_, result(0xDEADBEEFCAFEull, 2));
  router_->dispatch(relay, result(0xDEADBEEFCAFFull, 2));
  EXPECT_EQ(router_->relay_bind_waiter_count(), 1u);
  EXPECT_FALSE(waiter.receiver().try_receive());
  // An unknown status number is passed on as it came.
  router_->dispatch(relay, result(0xDEADBEEFCAFEull, 99));
  EXPECT_EQ(router_->relay_bind_waiter_count(), 0u);
  EXPECT_EQ(waiter.receiver().try_receive(), (RelayBindAnswer{0xDEADBEEFCAFEull, 99}));
}

TEST_F(RouterTest, DatagramsNobodyWaitsForAreDroppedWithoutEffect) {
  auto entry = router_->register_path_checks(kSession, kKey);
  auto nat = router_->register_nat_probe_waiter(1, peer_);
  auto relay = router_->register_relay_bind_waiter(1, peer_);

  proto::TransportPacket probe;
  probe.mutable_natprobe()->set_transaction_id(1);
  proto::RelayPacket bind, ping, pong;
  bind.mutable_relaybind()->set_nonce(1);
  ping.mutable_relayping()->set_nonce(1);
  pong.mutable_relaypong()->set_nonce(1);
  Bytes wrong_version = check_datagram({});
  wrong_version[5] = 2;
  Bytes wrong_kind = check_datagram({});
  wrong_kind[4] = 2;  // a transport body read as a relay packet
  Bytes garbage = {0x01, 0x56, 0x4C, 0x4D, 0x01, 0x01, 0xFF, 0xFF, 0xFF};
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"NatProbe", encode(probe)},
      {"RelayBind", encode(bind)},
      {"RelayPing", encode(ping)},
      {"RelayPong", encode(pong)},
      {"empty transport packet", encode(proto::TransportPacket())},
      {"empty relay packet", encode(proto::RelayPacket())},
      {"unsupported version", wrong_version},
      {"body of the other kind", wrong_kind},
      {"undecodable body", garbage},
      {"too short", {0x01, 0x56, 0x4C, 0x4D, 0x01}},
      {"empty", {}},
  };
  for (const auto& [name, datagram] : cases) {
    EXPECT_FALSE(router_->dispatch(peer_, datagram)) << name;
  }
  EXPECT_EQ(router_->path_check_count(), 1u);
  EXPECT_EQ(router_->nat_probe_waiter_count(), 1u);
  EXPECT_EQ(router_->relay_bind_waiter_count(), 1u);
  EXPECT_EQ(entry.receiver().size(), 0u);
  EXPECT_FALSE(nat.receiver().try_receive());
  EXPECT_FALSE(relay.receiver().try_receive());
}

// The router task on a real socket: the answer goes to the check's real source even when that
// source has a mapping, and the task ends when the socket closes.
TEST(RouterTask, AnswersTheRealSourceOverTheSharedSocket) {
  asio::thread_pool pool(2);
  auto bound = bind_demux_socket(pool.get_executor(), v4("127.0.0.1", 0)).value();
  auto socket = bound.socket;
  const UdpEndpoint address = socket->demux_local_addr().value();
  auto router = spawn_router(pool.get_executor(), socket, std::move(bound.router_queue));
  // Receiving is driven by the QUIC endpoint on the socket.
  std::optional<net::QuicEndpoint> endpoint =
      net::QuicEndpoint::open(pool.get_executor(), socket, net::base_transport_config(),
                              std::nullopt)
          .value();
  auto entry = router->register_path_checks(kSession, kKey);

  testing::LoopbackPeer peer, elsewhere;
  socket->map_peer_address(peer.address(), elsewhere.address());
  peer.send(check_datagram({}), address);
  auto answer = peer.receive(2s);
  ASSERT_TRUE(answer);
  auto decoded = proto::decode_transport_datagram(answer->bytes);
  ASSERT_TRUE(decoded && decoded->has_connectivitycheckresponse());
  EXPECT_EQ(decoded->connectivitycheckresponse().observed_address().port(), peer.address().port());
  EXPECT_FALSE(elsewhere.receive(20ms));

  // A wrong MAC and a short check get nothing; the router keeps serving.
  peer.send(check_datagram({.corrupt_mac_byte = 0}), address);
  peer.send(check_datagram({.padding = 0}), address);
  peer.send(check_datagram({.transaction_id = 5}), address);
  answer = peer.receive(2s);
  ASSERT_TRUE(answer);
  decoded = proto::decode_transport_datagram(answer->bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->connectivitycheckresponse().transaction_id(), 5u);
  EXPECT_FALSE(peer.receive(20ms));

  // The socket may be closed only once the endpoint has stopped touching it.
  asio::co_spawn(pool, endpoint->stop(), asio::use_future).get();
  endpoint.reset();
  socket->close();
  socket.reset();
  pool.join();
  // The task has ended and let go of the router.
  EXPECT_EQ(router.use_count(), 1);
}

}  // namespace
}  // namespace velm::core
