#include "velm/core/socket/demux_socket.hpp"

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "support/loopback_peer.hpp"
#include "velm/proto/demux.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackPeer;

UdpEndpoint v4(const char* ip, uint16_t port) {
  return UdpEndpoint(asio::ip::make_address_v4(ip), port);
}

std::vector<uint8_t> control_bytes(size_t size, uint8_t fill = 0) {
  std::vector<uint8_t> out(std::begin(proto::kControlMagic), std::end(proto::kControlMagic));
  out.push_back(1);  // kind
  out.push_back(proto::kControlWireVersion);
  out.resize(std::max(size, out.size()), fill);
  out.resize(size);
  return out;
}

class DemuxSocketTest : public ::testing::Test {
 protected:
  DemuxSocketTest() {
    auto bound = bind_demux_socket(pool_.get_executor(), v4("127.0.0.1", 0));
    EXPECT_TRUE(bound) << bound.error().message();
    socket_ = std::move(bound->socket);
    queue_.emplace(std::move(bound->router_queue));
    address_ = socket_->demux_local_addr().value();
  }
  ~DemuxSocketTest() override {
    socket_->close();
    pool_.join();
  }

  // Polls try_receive until a QUIC datagram is delivered (or 2 s pass).
  std::optional<net::ReceiveMeta> next_quic(std::vector<uint8_t>& buffer) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = socket_->try_receive(buffer);
      EXPECT_TRUE(got) << got.error().message();
      if (!got) return std::nullopt;
      if (*got) return **got;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    auto future = asio::co_spawn(pool_, std::move(body), asio::use_future);
    if (future.wait_for(5s) != std::future_status::ready) std::abort();
    return future.get();
  }

  asio::thread_pool pool_{2};
  std::shared_ptr<DemuxSocket> socket_;
  std::optional<BoundedReceiver<RouterItem>> queue_;
  UdpEndpoint address_;
};

TEST_F(DemuxSocketTest, SortsEveryReceivedDatagram) {
  enum class Goes { Quic, Router, Dropped };
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    Goes goes;
  };
  const std::vector<Case> cases = {
      {"empty datagram", {}, Goes::Dropped},
      {"five bytes of magic and kind", {0x01, 0x56, 0x4C, 0x4D, 0x01}, Goes::Dropped},
      {"bare control header", control_bytes(6), Goes::Router},
      {"control datagram with body", control_bytes(40, 0x07), Goes::Router},
      {"magic with unknown kind byte", {0x01, 0x56, 0x4C, 0x4D, 0x09, 0x01}, Goes::Router},
      {"first byte 0x3F", {0x3F, 1, 2, 3, 4, 5, 6, 7}, Goes::Dropped},
      {"almost magic", {0x01, 0x56, 0x4C, 0x4E, 0x01, 0x01}, Goes::Dropped},
      {"first byte 0x40", {0x40, 9, 9}, Goes::Quic},
      {"long header", {0xC3, 0, 0, 0, 1}, Goes::Quic},
      {"single byte 0xFF", {0xFF}, Goes::Quic},
  };
  LoopbackPeer peer;
  std::vector<uint8_t> buffer(2048);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const size_t queued_before = queue_->size();
    peer.send(c.bytes, address_);
    const std::vector<uint8_t> sentinel = {0x41, 0xEE, static_cast<uint8_t>(i)};
    peer.send(sentinel, address_);

    std::vector<std::vector<uint8_t>> delivered;
    for (;;) {
      auto meta = next_quic(buffer);
      ASSERT_TRUE(meta);
      EXPECT_EQ(meta->source, peer.address());
      std::vector<uint8_t> got(buffer.begin(), buffer.begin() + static_cast<long>(meta->len));
      if (got == sentinel) break;
      delivered.push_back(std::move(got));
    }
    EXPECT_EQ(delivered.size(), c.goes == Goes::Quic ? 1u : 0u);
    if (c.goes == Goes::Quic && !delivered.empty()) {
      EXPECT_EQ(delivered[0], c.bytes);
    }
    ASSERT_EQ(queue_->size(), queued_before + (c.goes == Goes::Router ? 1u : 0u));
    if (c.goes == Goes::Router) {
      auto item = queue_->try_receive();
      ASSERT_TRUE(item);
      EXPECT_EQ(item->source, peer.address());
      EXPECT_EQ(item->bytes, c.bytes);
    }
  }
}

TEST_F(DemuxSocketTest, RouterQueueDropsBeyondCapacityAndQuicGoesOn) {
  LoopbackPeer peer;
  std::vector<uint8_t> buffer(2048);
  constexpr size_t kSent = kRouterQueueCapacity + 76;
  // In batches, so the kernel's receive buffer never overflows on the way.
  for (size_t sent = 0; sent < kSent;) {
    for (size_t j = 0; j < 50 && sent < kSent; ++j, ++sent) {
      auto bytes = control_bytes(10);
      bytes[8] = static_cast<uint8_t>(sent);
      bytes[9] = static_cast<uint8_t>(sent >> 8);
      peer.send(bytes, address_);
    }
    const std::vector<uint8_t> sentinel = {0x41, static_cast<uint8_t>(sent)};
    peer.send(sentinel, address_);
    auto meta = next_quic(buffer);
    ASSERT_TRUE(meta);
    ASSERT_EQ(meta->len, 2u);
    EXPECT_EQ(buffer[1], static_cast<uint8_t>(sent));
  }
  ASSERT_EQ(queue_->size(), kRouterQueueCapacity);
  // The first 1024 are kept in order; the rest were dropped.
  for (size_t i = 0; i < kRouterQueueCapacity; ++i) {
    auto item = queue_->try_receive();
    ASSERT_TRUE(item);
    ASSERT_EQ(item->bytes[8] | (item->bytes[9] << 8), static_cast<int>(i));
  }
  EXPECT_FALSE(queue_->try_receive());
}

TEST_F(DemuxSocketTest, AGoneRouterDropsControlDatagramsSilently) {
  queue_.reset();
  LoopbackPeer peer;
  std::vector<uint8_t> buffer(2048);
  peer.send(control_bytes(12), address_);
  const std::vector<uint8_t> quic = {0x55, 1, 2};
  peer.send(quic, address_);
  auto meta = next_quic(buffer);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->len, quic.size());
}

TEST_F(DemuxSocketTest, EmptyBufferYieldsNothingWithoutReading) {
  LoopbackPeer peer;
  const std::vector<uint8_t> quic = {0x55, 1, 2};
  peer.send(quic, address_);
  std::this_thread::sleep_for(20ms);
  auto none = socket_->try_receive(std::span<uint8_t>());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  std::vector<uint8_t> buffer(2048);
  auto meta = next_quic(buffer);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->len, quic.size());
}

UdpEndpoint v6_with_flow(const char* ip, uint16_t port, uint32_t flow) {
  UdpEndpoint e(asio::ip::make_address_v6(ip), port);
  reinterpret_cast<sockaddr_in6*>(e.data())->sin6_flowinfo = flow;
  return e;
}

TEST_F(DemuxSocketTest, MapAndUnmapKeepBothDirections) {
  const UdpEndpoint a = v4("240.0.0.1", 1), b = v4("10.0.0.2", 7000), c = v4("10.0.0.3", 7000),
                    d = v4("240.0.0.9", 1);
  const UdpEndpoint flow0 = v6_with_flow("fd00::1", 5, 0), flow1 = v6_with_flow("fd00::1", 5, 1);
  struct Op {
    bool map;
    UdpEndpoint a, b;
  };
  using Pairs = std::vector<std::pair<UdpEndpoint, UdpEndpoint>>;
  struct Case {
    std::string name;
    std::vector<Op> ops;
    Pairs outbound, inbound;
  };
  const std::vector<Case> cases = {
      {"remap keeps the old inbound entry",
       {{true, a, b}, {true, a, c}},
       {{a, c}},
       {{b, a}, {c, a}}},
      {"unmap removes every entry naming it", {{true, a, b}, {true, a, c}, {false, a, {}}}, {}, {}},
      {"a second peer on the same real address takes the inbound entry",
       {{true, a, b}, {true, d, b}},
       {{a, b}, {d, b}},
       {{b, d}}},
      {"unmapping the first of two leaves the second",
       {{true, a, b}, {true, d, b}, {false, a, {}}},
       {{d, b}},
       {{b, d}}},
      {"unmapping an unknown address changes nothing",
       {{true, a, b}, {false, d, {}}},
       {{a, b}},
       {{b, a}}},
      {"IPv6 flow information tells keys apart",
       {{true, flow0, b}, {true, flow1, c}},
       {{flow0, b}, {flow1, c}},
       {{b, flow0}, {c, flow1}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto bound = bind_demux_socket(pool_.get_executor(), v4("127.0.0.1", 0));
    ASSERT_TRUE(bound);
    DemuxSocket& s = *bound->socket;
    for (const Op& op : test.ops) {
      if (op.map) {
        s.map_peer_address(op.a, op.b);
      } else {
        s.unmap_peer_address(op.a);
      }
    }
    auto check = [](const AddressMap& got, const Pairs& want) {
      ASSERT_EQ(got.size(), want.size());
      for (const auto& [key, value] : want) {
        auto it = got.find(key);
        ASSERT_NE(it, got.end()) << key;
        EXPECT_TRUE(EndpointEqual{}(it->second, value)) << key << " -> " << it->second;
      }
    };
    check(s.outbound_snapshot(), test.outbound);
    check(s.inbound_snapshot(), test.inbound);
    bound->socket->close();
  }
}

TEST_F(DemuxSocketTest, QuicIsTranslatedOwnDatagramsAreNot) {
  LoopbackPeer peer;   // the address QUIC knows
  LoopbackPeer relay;  // where that peer's datagrams really travel
  socket_->map_peer_address(peer.address(), relay.address());
  const std::vector<uint8_t> quic = {0x41, 1, 2, 3};

  // Outbound: a transmit to the peer leaves for the relay; an own datagram to the peer does not.
  ASSERT_FALSE(socket_->send_transmit(net::Transmit{peer.address(), quic, std::nullopt}));
  auto at_relay = relay.receive(1s);
  ASSERT_TRUE(at_relay);
  EXPECT_EQ(at_relay->bytes, quic);
  EXPECT_EQ(at_relay->from.port(), address_.port());
  const auto own = control_bytes(8);
  auto sent = run(socket_->send_datagram_to(own, peer.address()));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, own.size());
  auto at_peer = peer.receive(1s);
  ASSERT_TRUE(at_peer);
  EXPECT_EQ(at_peer->bytes, own);
  EXPECT_FALSE(relay.receive(20ms));

  // Inbound: QUIC from the relay arrives with its real source and appears as from the peer
  // to the connection that dialled the peer; an own datagram keeps its source.
  std::vector<uint8_t> buffer(2048);
  relay.send(own, address_);
  relay.send(quic, address_);
  auto meta = next_quic(buffer);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->source, relay.address());
  EXPECT_EQ(socket_->inbound_for_connection(meta->source, peer.address()), peer.address());
  auto item = queue_->try_receive();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->source, relay.address());

  socket_->unmap_peer_address(peer.address());
  relay.send(quic, address_);
  meta = next_quic(buffer);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->source, relay.address());
  EXPECT_EQ(socket_->inbound_for_connection(meta->source, peer.address()), relay.address());
  ASSERT_FALSE(socket_->send_transmit(net::Transmit{peer.address(), quic, std::nullopt}));
  EXPECT_TRUE(peer.receive(1s));
}

TEST_F(DemuxSocketTest, PlaceholderWithoutAMappingIsNeverSent) {
  LoopbackPeer peer;
  const UdpEndpoint alias = socket_->next_peer_address();
  const std::vector<uint8_t> quic = {0x40, 1, 2, 3};
  EXPECT_EQ(socket_->send_transmit(net::Transmit{alias, quic, std::nullopt}),
            asio::error::host_unreachable);

  socket_->map_peer_address(alias, peer.address());
  ASSERT_FALSE(socket_->send_transmit(net::Transmit{alias, quic, std::nullopt}));
  EXPECT_TRUE(peer.receive(1s));

  socket_->unmap_peer_address(alias);
  EXPECT_EQ(socket_->send_transmit(net::Transmit{alias, quic, std::nullopt}),
            asio::error::host_unreachable);
  EXPECT_FALSE(peer.receive(20ms));
}

TEST_F(DemuxSocketTest, TransmitIsCutIntoSegments) {
  struct Case {
    size_t length;
    std::optional<size_t> segment;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {8, 3, {3, 3, 2}},    {9, 3, {3, 3, 3}}, {5, std::nullopt, {5}},
      {4, 0, {1, 1, 1, 1}}, {0, 3, {}},        {7, 100, {7}},
  };
  LoopbackPeer peer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<uint8_t> contents(c.length);
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<uint8_t>(0x40 + i);
    ASSERT_FALSE(socket_->send_transmit(net::Transmit{peer.address(), contents, c.segment}));
    const std::vector<uint8_t> end = {0xFF};
    ASSERT_FALSE(socket_->send_transmit(net::Transmit{peer.address(), end, std::nullopt}));
    std::vector<size_t> sizes;
    std::vector<uint8_t> joined;
    for (;;) {
      auto got = peer.receive(1s);
      ASSERT_TRUE(got);
      if (got->bytes == end) break;
      sizes.push_back(got->bytes.size());
      joined.insert(joined.end(), got->bytes.begin(), got->bytes.end());
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(joined, contents);
  }
}

TEST_F(DemuxSocketTest, SendingToIpv6FromTheIpv4SocketFails) {
  const UdpEndpoint v6(asio::ip::make_address_v6("::1"), 9);
  const std::vector<uint8_t> bytes = {0x41, 2};
  EXPECT_TRUE(socket_->send_transmit(net::Transmit{v6, bytes, std::nullopt}));
  EXPECT_FALSE(run(socket_->send_datagram_to(bytes, v6)));
}

TEST_F(DemuxSocketTest, LocalAddressAndDebugText) {
  EXPECT_EQ(address_.address(), asio::ip::make_address_v4("127.0.0.1"));
  EXPECT_NE(address_.port(), 0);
  EXPECT_EQ(socket_->local_address().value(), address_);
  EXPECT_EQ(socket_->debug_text(),
            "DemuxSocket { local: 127.0.0.1:" + std::to_string(address_.port()) + " }");
  socket_->close();
  EXPECT_EQ(socket_->debug_text(), "DemuxSocket {}");
  EXPECT_FALSE(socket_->demux_local_addr());
}

TEST(DemuxBind, BindFailureReturnsTheSystemError) {
  asio::thread_pool pool(1);
  auto first = bind_demux_socket(pool.get_executor(), v4("127.0.0.1", 0));
  ASSERT_TRUE(first);
  auto taken = first->socket->demux_local_addr().value();
  auto second = bind_demux_socket(pool.get_executor(), taken);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), asio::error::address_in_use);
  first->socket->close();
  pool.join();
}

TEST(PlaceholderAddress, EveryPeerNumberGivesItsOwnReservedAddress) {
  struct Case {
    uint32_t n;
    const char* ip;
    uint16_t port;
  };
  const Case cases[] = {
      {1, "240.0.0.1", 1},
      {0x0FFFFFFF, "255.255.255.255", 1},
      {0x10000000, "240.0.0.0", 2},
      {0x10000001, "240.0.0.1", 2},
      {0xFFFFFFFF, "255.255.255.255", 16},
  };
  for (const Case& c : cases) {
    const UdpEndpoint e = placeholder_peer_address(c.n);
    EXPECT_EQ(e, v4(c.ip, c.port)) << c.n;
    EXPECT_TRUE(is_placeholder_address(e));
  }
  EXPECT_FALSE(is_placeholder_address(v4("239.255.255.255", 1)));
  EXPECT_FALSE(is_placeholder_address(v4("127.0.0.1", 1)));
  EXPECT_FALSE(is_placeholder_address(UdpEndpoint(asio::ip::make_address_v6("f000::1"), 1)));
}

TEST_F(DemuxSocketTest, PeerNumbersStartAtOneAndNeverRepeat) {
  EXPECT_EQ(socket_->next_peer_address(), v4("240.0.0.1", 1));
  EXPECT_EQ(socket_->next_peer_address(), v4("240.0.0.2", 1));
  std::vector<std::thread> threads;
  std::vector<std::vector<UdpEndpoint>> taken(4);
  for (auto& out : taken) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) out.push_back(socket_->next_peer_address());
    });
  }
  for (auto& t : threads) t.join();
  std::set<UdpEndpoint> all;
  for (const auto& out : taken) all.insert(out.begin(), out.end());
  EXPECT_EQ(all.size(), 2000u);
}

TEST_F(DemuxSocketTest, InboundForConnectionNeverCrossesConnections) {
  const UdpEndpoint a1 = v4("240.0.0.1", 1), a2 = v4("240.0.0.2", 1), relay = v4("10.0.0.9", 3478),
                    direct = v4("192.168.1.20", 5000), stranger = v4("10.1.1.1", 9);
  // Two outgoing sessions through the same relay, then a second one moving to a direct path.
  socket_->map_peer_address(a1, relay);
  socket_->map_peer_address(a2, relay);
  struct Case {
    std::string name;
    UdpEndpoint source, connection, expected;
  };
  const std::vector<Case> before_move = {
      {"first session through the shared relay", relay, a1, a1},
      {"second session through the shared relay", relay, a2, a2},
      {"reverse session from the relay's address keeps it", relay, relay, relay},
      {"unmapped source passes unchanged", stranger, a1, stranger},
  };
  for (const Case& c : before_move) {
    EXPECT_EQ(socket_->inbound_for_connection(c.source, c.connection), c.expected) << c.name;
  }
  socket_->map_peer_address(a2, direct);
  const std::vector<Case> after_move = {
      {"moved session on its direct path", direct, a2, a2},
      {"moved session's relay datagrams still in flight", relay, a2, a2},
      {"first session unaffected by the move", relay, a1, a1},
      {"the direct address is not the first session's", direct, a1, direct},
  };
  for (const Case& c : after_move) {
    EXPECT_EQ(socket_->inbound_for_connection(c.source, c.connection), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace velm::core
