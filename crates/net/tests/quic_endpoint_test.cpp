// The QUIC endpoint over loopback sockets. Checks run outside the coroutines (GCC 12 cannot
// compile gtest's comparison macros inside them), on what the coroutines collected.
#include "velm/net/quic/quic_endpoint.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "support/mapped_socket.hpp"
#include "support/quic_loopback.hpp"
#include "support/stream_transfer.hpp"
#include "velm/net/async/select.hpp"
#include "velm/net/async/sleep.hpp"
#include "velm/net/framing/framing.hpp"
#include "velm/proto/common.pb.h"

namespace velm::net {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionPair;
using testing::MappedSocket;
using testing::pattern;
using testing::QuicLoopback;
using testing::read_all;
using testing::write_all;

TEST_F(QuicLoopback, FiftyHandshakesWithMutualPinning) {
  start(server_config(ClientCertMode::required(PeerKeyPolicy::pinned(client_id.public_key()))));
  struct Seen {
    std::optional<PublicKey> client_sees, server_sees;
    std::string client_alpn, server_alpn;
    velm::expected<Key32, QuicSetupError> client_binding, server_binding, other_label;
  };
  const auto config = client_config(PeerKeyPolicy::pinned(server_id.public_key()), &client_id);
  auto seen = run([&]() -> asio::awaitable<std::vector<Seen>> {
    std::vector<Seen> out;
    for (int i = 0; i < 50; ++i) {
      auto pair = co_await connect_pair(config);
      // Each co_await on its own line: GCC 12 mis-destroys temporaries of an aggregate
      // initialiser that suspends.
      auto client_binding = co_await pair.client.export_tls_binding(kSessionBindingExporterLabel);
      auto server_binding = co_await pair.server.export_tls_binding(kSessionBindingExporterLabel);
      auto other_label = co_await pair.client.export_tls_binding(kRegistrationExporterLabel);
      out.push_back(Seen{pair.client.peer_identity_key(), pair.server.peer_identity_key(),
                         pair.client.alpn(), pair.server.alpn(), client_binding, server_binding,
                         other_label});
      pair.client.close(0, "done");
      co_await pair.server.closed();
    }
    co_return out;
  }());
  ASSERT_EQ(seen.size(), 50u);
  std::vector<Key32> bindings;
  for (const Seen& s : seen) {
    EXPECT_EQ(s.client_sees, server_id.public_key());
    EXPECT_EQ(s.server_sees, client_id.public_key());
    EXPECT_EQ(s.client_alpn, "velm-session/1");
    EXPECT_EQ(s.server_alpn, "velm-session/1");
    ASSERT_TRUE(s.client_binding && s.server_binding && s.other_label);
    EXPECT_EQ(*s.client_binding, *s.server_binding);
    EXPECT_NE(*s.client_binding, *s.other_label);
    for (const Key32& earlier : bindings) EXPECT_NE(earlier, *s.client_binding);
    bindings.push_back(*s.client_binding);
  }
}

// A client TLS configuration offering other suites or groups than the restricted provider.
class OtherPriorityConfig final : public TlsSessionConfig {
 public:
  OtherPriorityConfig(std::shared_ptr<const ClientTlsConfig> inner, std::string priority)
      : inner_(std::move(inner)), priority_(std::move(priority)) {}
  velm::expected<void, std::string> configure(gnutls_session_t session) const override {
    if (auto done = inner_->configure(session); !done) return done;
    if (gnutls_priority_set_direct(session, priority_.c_str(), nullptr) < 0) {
      return velm::unexpected(std::string("gnutls_priority_set_direct"));
    }
    return {};
  }
  bool verify_peer(gnutls_session_t session) const override { return inner_->verify_peer(session); }

 private:
  std::shared_ptr<const ClientTlsConfig> inner_;
  std::string priority_;
};

TEST_F(QuicLoopback, RefusesWrongKeysMissingCertificatesAlpnAndSuites) {
  using Kind = ConnectionError::Kind;
  const IdentityKey stranger = testing::new_identity();
  start(server_config(ClientCertMode::required(PeerKeyPolicy::pinned(client_id.public_key()))));
  const auto good_client = client_config(PeerKeyPolicy::pinned(server_id.public_key()), &client_id);
  struct Case {
    const char* name;
    std::shared_ptr<const TlsSessionConfig> tls;
    Kind client_kind;
  };
  const Case cases[] = {
      {"client pins another server key",
       client_config(PeerKeyPolicy::pinned(stranger.public_key()), &client_id).tls,
       Kind::TransportError},
      {"server pins another client key",
       client_config(PeerKeyPolicy::pinned(server_id.public_key()), &stranger).tls,
       Kind::TransportClosed},
      {"client presents no certificate",
       client_config(PeerKeyPolicy::pinned(server_id.public_key()), nullptr).tls,
       Kind::TransportClosed},
      {"ALPN mismatch",
       client_config(PeerKeyPolicy::pinned(server_id.public_key()), &client_id, {"velm-rv/1"}).tls,
       Kind::TransportClosed},
      {"client offers only AES-128-GCM",
       std::make_shared<OtherPriorityConfig>(
           good_client.tls,
           "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:-GROUP-ALL:+GROUP-X25519:"
           "%DISABLE_TLS13_COMPAT_MODE"),
       Kind::TransportClosed},
      {"client offers only secp256r1",
       std::make_shared<OtherPriorityConfig>(
           good_client.tls,
           "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305:-GROUP-ALL:"
           "+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE"),
       Kind::TransportClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connecting =
        client->connect_with(c.tls, good_client.transport, server_address(), kPeerName);
    ASSERT_TRUE(connecting);
    auto incoming = run(server->accept());
    ASSERT_TRUE(incoming);
    auto server_wait = spawn(incoming->established());
    auto client_side = run(connecting->established());
    auto server_side = wait(std::move(server_wait));
    ASSERT_FALSE(client_side);
    EXPECT_EQ(client_side.error().kind(), c.client_kind) << client_side.error().message();
    EXPECT_FALSE(server_side);
  }
  // The good configuration still connects afterwards.
  auto pair = run(connect_pair(good_client));
  EXPECT_EQ(pair.server.peer_identity_key(), client_id.public_key());
}

TEST_F(QuicLoopback, OptionalClientCertificateMayBeAbsent) {
  start(server_config(ClientCertMode::optional()));
  auto pair =
      run(connect_pair(client_config(PeerKeyPolicy::pinned(server_id.public_key()), nullptr)));
  EXPECT_EQ(pair.server.peer_identity_key(), std::nullopt);
  EXPECT_EQ(pair.client.peer_identity_key(), server_id.public_key());
}

TEST_F(QuicLoopback, RefusedIncomingConnection) {
  start(server_config(ClientCertMode::required(PeerKeyPolicy::any_key())));
  auto connecting =
      client->connect(client_config(PeerKeyPolicy::pinned(server_id.public_key()), &client_id),
                      server_address(), kPeerName);
  ASSERT_TRUE(connecting);
  auto incoming = run(server->accept());
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->remote_address(), client_socket->local_address().value());
  incoming->refuse();
  auto refused = run(connecting->established());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ConnectionError::Kind::TransportClosed);
  EXPECT_EQ(refused.error().message(), "aborted by peer: connection refused");
}

TEST_F(QuicLoopback, ConnectRefusesUnusableAddresses) {
  start(std::nullopt);
  const auto config = client_config(PeerKeyPolicy::any_key(), nullptr);
  auto port_zero =
      client->connect(config, UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0), kPeerName);
  ASSERT_FALSE(port_zero);
  EXPECT_EQ(port_zero.error().message(), "invalid remote address: 127.0.0.1:0");
  auto v6 = client->connect(config, UdpEndpoint(asio::ip::make_address("::1"), 9), kPeerName);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().kind(), ConnectError::Kind::InvalidAddress);
}

TEST_F(QuicLoopback, HandshakeWithSilentPeerTimesOut) {
  EndpointLimits limits;
  limits.handshake_timeout = 300ms;
  start(std::nullopt, limits);
  auto silent = UdpPacketSocket::bind(pool_.get_executor(),
                                      UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0))
                    .value();
  auto connecting = client->connect(client_config(PeerKeyPolicy::any_key(), nullptr),
                                    silent->local_address().value(), kPeerName);
  ASSERT_TRUE(connecting);
  const auto started = std::chrono::steady_clock::now();
  auto outcome = run(connecting->established());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// ---- streams -----------------------------------------------------------------------------

TEST_F(QuicLoopback, LargeTransfersBothWaysKeepEveryByte) {
  start(server_config(ClientCertMode::required(PeerKeyPolicy::any_key())));
  auto pair =
      run(connect_pair(client_config(PeerKeyPolicy::pinned(server_id.public_key()), &client_id)));
  const auto up = pattern(8 << 20, 1);
  const auto down = pattern(3 << 20, 2);

  auto client_stream = run(pair.client.open_bi());
  ASSERT_TRUE(client_stream);
  // The peer learns of the stream with its first bytes, so writing starts before accepting.
  auto upload = spawn(write_all(*client_stream->send, up));
  auto server_stream = run(pair.server.accept_bi());
  ASSERT_TRUE(server_stream);
  auto download = spawn(write_all(*server_stream->send, down));
  auto received_up = run(read_all(*server_stream->recv));
  auto received_down = run(read_all(*client_stream->recv));
  EXPECT_TRUE(wait(std::move(upload)));
  EXPECT_TRUE(wait(std::move(download)));
  ASSERT_TRUE(received_up && received_down);
  EXPECT_TRUE(*received_up == up) << received_up->size();
  EXPECT_TRUE(*received_down == down) << received_down->size();
  // Counters include headers and acknowledgements, so they exceed the payload.
  EXPECT_GT(pair.client.stats().udp_tx_bytes, up.size());
  EXPECT_GT(pair.server.stats().udp_rx_bytes, up.size());
  EXPECT_GT(pair.client.stats().udp_rx_bytes, down.size());
  EXPECT_GT(pair.client.stats().udp_tx_datagrams, up.size() / 1500);
  EXPECT_GT(pair.client.rtt().count(), 0);
  EXPECT_LT(pair.client.rtt(), 500ms);

  // A stream opened by the server, carrying frames.
  auto opened = run(pair.server.open_bi());
  ASSERT_TRUE(opened);
  FramedWriter writer(std::move(opened->send), 65'536);
  proto::DeviceInfo info;
  info.set_device_name("from the server");
  ASSERT_TRUE(run(writer.write_message(info)));
  ASSERT_TRUE(writer.finish());
  auto accepted = run(pair.client.accept_bi());
  ASSERT_TRUE(accepted);
  FramedReader reader(std::move(accepted->recv), 65'536);
  auto first = run(reader.read_message<proto::DeviceInfo>());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->device_name(), "from the server");
  auto end = run(reader.read_message<proto::DeviceInfo>());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(QuicLoopback, StreamResetStopAndLostConnection) {
  start(server_config(ClientCertMode::required(PeerKeyPolicy::any_key())));
  auto pair =
      run(connect_pair(client_config(PeerKeyPolicy::pinned(server_id.public_key()), &client_id)));
  auto a = run(pair.client.open_bi());
  ASSERT_TRUE(a);
  ASSERT_TRUE(run(write_all(*a->send, pattern(10, 0))));
  auto b = run(pair.server.accept_bi());
  ASSERT_TRUE(b);

  auto c = run(pair.client.open_bi());
  ASSERT_TRUE(c);
  auto c_written = run(c->send->write_some(pattern(100, 1)));
  ASSERT_TRUE(c_written);
  auto d = run(pair.server.accept_bi());
  ASSERT_TRUE(d);
  d->send->reset(9);
  auto reset_seen = run(read_all(*c->recv));
  ASSERT_FALSE(reset_seen);
  EXPECT_EQ(reset_seen.error().message(), "stream reset by peer: error 9");

  // The connection closes while the client waits on a stream.
  auto e = run(pair.client.open_bi());
  ASSERT_TRUE(e);
  auto waiting = spawn(read_all(*e->recv));
  pair.server.close(3, "bye");
  auto lost = wait(std::move(waiting));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "connection lost: closed by peer: 3: bye");
  auto late_write = run(a->send->write_some(pattern(1, 0)));
  ASSERT_FALSE(late_write);
  EXPECT_EQ(late_write.error().message(), "stream already closed");
  auto late_open = run(pair.client.open_bi());
  ASSERT_FALSE(late_open);
  EXPECT_EQ(late_open.error().kind(), ConnectionError::Kind::ApplicationClosed);
}

// A read that loses a select runs on the connection's strand while the winner cancels it from
// the select's strand; wherever in the read's start the cancellation lands, the read must end
// and take nothing. The winner stays busy for a different time each round to spread that.
TEST_F(QuicLoopback, ReadThatLosesASelectEndsAtOnceAndKeepsTheBytes) {
  start(server_config(ClientCertMode::required(PeerKeyPolicy::any_key())));
  auto pair =
      run(connect_pair(client_config(PeerKeyPolicy::pinned(server_id.public_key()), &client_id)));
  auto a = run(pair.client.open_bi());
  ASSERT_TRUE(a);
  ASSERT_TRUE(run(a->send->write_some(pattern(1, 0))));
  auto b = run(pair.server.accept_bi());
  ASSERT_TRUE(b);
  std::array<uint8_t, 16> buffer{};
  ASSERT_EQ(run(b->recv->read_some(buffer)).value_or(0), 1u);

  constexpr int kRounds = 1000;
  auto read_wins = run([](RecvStream& recv, std::span<uint8_t> into) -> asio::awaitable<int> {
    int wins = 0;
    for (int round = 0; round < kRounds; ++round) {
      auto winner = [](std::chrono::nanoseconds busy) -> asio::awaitable<void> {
        const auto until = std::chrono::steady_clock::now() + busy;
        while (std::chrono::steady_clock::now() < until) {
        }
        co_return;
      };
      auto won = co_await select(recv.read_some(into), winner((round % 64) * 800ns));
      if (won.index() == 0) ++wins;
    }
    co_return wins;
  }(*b->recv, buffer));
  EXPECT_EQ(read_wins, 0);

  const auto rest = pattern(10, 3);
  ASSERT_TRUE(run(write_all(*a->send, rest)));
  auto received = run(read_all(*b->recv));
  ASSERT_TRUE(received);
  EXPECT_TRUE(*received == rest);
}

TEST_F(QuicLoopback, StopSendingFailsTheWriter) {
  start(server_config(ClientCertMode::required(PeerKeyPolicy::any_key())));
  auto pair =
      run(connect_pair(client_config(PeerKeyPolicy::pinned(server_id.public_key()), &client_id)));
  auto a = run(pair.client.open_bi());
  ASSERT_TRUE(a);
  ASSERT_TRUE(run(a->send->write_some(pattern(10, 0))));
  auto b = run(pair.server.accept_bi());
  ASSERT_TRUE(b);
  b->recv->stop(7);
  // Writes keep succeeding until the STOP_SENDING arrives; then they fail with its code.
  auto outcome = run([](SendStream& s) -> asio::awaitable<velm::expected<size_t, StreamError>> {
    for (int i = 0; i < 200; ++i) {
      auto n = co_await s.write_some(std::vector<uint8_t>(100, 1));
      if (!n) co_return n;
      co_await sleep_for(5ms);
    }
    co_return size_t{0};
  }(*a->send));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), StreamError::Kind::Stopped);
  EXPECT_TRUE(outcome.error().message().starts_with("sending stopped by peer"))
      << outcome.error().message();
}

// ---- datagrams ---------------------------------------------------------------------------

asio::awaitable<std::vector<uint32_t>> collect_datagrams(QuicConnection connection, size_t count,
                                                         std::atomic<size_t>& arrived) {
  std::vector<uint32_t> seen;
  while (seen.size() < count) {
    auto datagram = co_await connection.read_datagram();
    if (!datagram || datagram->size() < 4) break;
    uint32_t index = 0;
    std::memcpy(&index, datagram->data(), 4);
    seen.push_back(index);
    ++arrived;
  }
  co_return seen;
}

TEST_F(QuicLoopback, DatagramsArriveExactlyAndRespectTheMaximum) {
  start(server_config(ClientCertMode::required(PeerKeyPolicy::any_key())));
  auto pair =
      run(connect_pair(client_config(PeerKeyPolicy::pinned(server_id.public_key()), &client_id)));
  const auto max = pair.client.max_datagram_size();
  ASSERT_TRUE(max);
  EXPECT_GE(*max, 1100u);
  // Path MTU discovery may still raise the maximum, but never to a full UDP payload.
  EXPECT_EQ(pair.client.send_datagram(std::vector<uint8_t>(1472)),
            velm::unexpected(SendDatagramError::TooLarge));

  constexpr size_t kCount = 5000;
  std::atomic<size_t> arrived{0};
  auto collector = spawn(collect_datagrams(pair.server, kCount, arrived));
  std::vector<uint8_t> datagram(1000);
  for (uint32_t i = 0; i < kCount; ++i) {
    std::memcpy(datagram.data(), &i, 4);
    ASSERT_TRUE(pair.client.send_datagram(datagram));
    // Batches the receiver drains before the next: datagrams are never retransmitted, so
    // the test keeps the socket buffers from overflowing.
    if (i % 250 == 249) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (arrived < i + 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  auto seen = wait(std::move(collector));
  ASSERT_EQ(seen.size(), kCount);
  std::sort(seen.begin(), seen.end());
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], i);
}

TEST_F(QuicLoopback, PathMtuDiscoveryMakesRoomForLargeDatagrams) {
  start(server_config(ClientCertMode::required(PeerKeyPolicy::any_key())));
  auto pair =
      run(connect_pair(client_config(PeerKeyPolicy::pinned(server_id.public_key()), &client_id)));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (pair.client.max_datagram_size().value_or(0) < 1200 &&
         std::chrono::steady_clock::now() < deadline) {
    (void)pair.client.send_datagram(std::vector<uint8_t>(100));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(pair.client.max_datagram_size().value_or(0), 1200u);
  ASSERT_TRUE(pair.client.send_datagram(std::vector<uint8_t>(1200, 0x5A)));
  // A datagram of exactly the current maximum is taken too.
  EXPECT_TRUE(pair.client.send_datagram(std::vector<uint8_t>(*pair.client.max_datagram_size())));
  auto got = run([](QuicConnection c) -> asio::awaitable<size_t> {
    for (;;) {
      auto d = co_await c.read_datagram();
      if (!d) co_return 0;
      if (d->size() == 1200) co_return d->size();
    }
  }(pair.server));
  EXPECT_EQ(got, 1200u);
}

TEST_F(QuicLoopback, NoPacketArrivesWithTheFixedBitCleared) {
  start(server_config(ClientCertMode::required(PeerKeyPolicy::any_key())));
  auto pair =
      run(connect_pair(client_config(PeerKeyPolicy::pinned(server_id.public_key()), &client_id)));
  auto stream = run(pair.client.open_bi());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(run(write_all(*stream->send, pattern(1 << 20, 3))));
  auto accepted = run(pair.server.accept_bi());
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(run(read_all(*accepted->recv)));
  EXPECT_GT(server_recorder->received.load(), 100u);
  EXPECT_EQ(server_recorder->fixed_bit_cleared.load(), 0u);
}

// ---- closing -----------------------------------------------------------------------------

TEST_F(QuicLoopback, PeerSeesCloseCodesAndReasons) {
  start(server_config(ClientCertMode::required(PeerKeyPolicy::any_key())));
  const auto config = client_config(PeerKeyPolicy::pinned(server_id.public_key()), &client_id);
  for (uint64_t code = 0; code <= 6; ++code) {
    SCOPED_TRACE(code);
    auto pair = run(connect_pair(config));
    // Even codes: the client closes; odd codes: the server.
    QuicConnection& closer = code % 2 ? pair.server : pair.client;
    QuicConnection& peer = code % 2 ? pair.client : pair.server;
    const std::string reason = "reason " + std::to_string(code);
    closer.close(code, reason);
    const ConnectionError seen = run(peer.closed());
    EXPECT_EQ(seen.kind(), ConnectionError::Kind::ApplicationClosed);
    EXPECT_EQ(seen.code(), code);
    EXPECT_EQ(seen.reason(), reason);
    EXPECT_EQ(seen.message(), "closed by peer: " + std::to_string(code) + ": " + reason);
    EXPECT_EQ(closer.close_reason(), ConnectionError(ConnectionError::Kind::LocallyClosed));
    EXPECT_EQ(closer.send_datagram(std::vector<uint8_t>(1)),
              velm::unexpected(SendDatagramError::ConnectionLost));
  }
}

TEST_F(QuicLoopback, IdleConnectionsCloseAndKeepAliveHoldsThemOpen) {
  start(server_config(ClientCertMode::required(PeerKeyPolicy::any_key()), {"velm-session/1"}, 0ms,
                      500ms));
  auto idle = run(connect_pair(client_config(PeerKeyPolicy::pinned(server_id.public_key()),
                                             &client_id, {"velm-session/1"}, 0ms, 500ms)));
  auto kept = run(connect_pair(client_config(PeerKeyPolicy::pinned(server_id.public_key()),
                                             &client_id, {"velm-session/1"}, 100ms, 500ms)));
  const auto started = std::chrono::steady_clock::now();
  const ConnectionError idle_client = run(idle.client.closed());
  const ConnectionError idle_server = run(idle.server.closed());
  EXPECT_EQ(idle_client.message(), "timed out");
  EXPECT_EQ(idle_server.message(), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(kept.client.close_reason(), std::nullopt);
  EXPECT_EQ(kept.server.close_reason(), std::nullopt);
}

TEST_F(QuicLoopback, CloseEndpointEndsEveryConnectionAndGoesIdle) {
  start(server_config(ClientCertMode::required(PeerKeyPolicy::any_key())));
  const auto config = client_config(PeerKeyPolicy::pinned(server_id.public_key()), &client_id);
  std::vector<ConnectionPair> pairs;
  for (int i = 0; i < 3; ++i) pairs.push_back(run(connect_pair(config)));
  EXPECT_EQ(server->connection_count(), 3u);
  server->close_endpoint(5, "shutdown");
  for (auto& pair : pairs) {
    const ConnectionError seen = run(pair.client.closed());
    EXPECT_EQ(seen, ConnectionError(ConnectionError::Kind::ApplicationClosed, 5, "shutdown"));
  }
  run(server->wait_endpoint_idle());
  EXPECT_EQ(server->connection_count(), 0u);
  EXPECT_EQ(run(server->accept()).has_value(), false);
  auto late = server->connect(config, client_socket->local_address().value(), kPeerName);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "endpoint stopping");
  // The client's side drains too; an endpoint without connections is idle at once.
  run(client->wait_endpoint_idle());
}

TEST_F(QuicLoopback, StopDropsConnectionsNobodyAccepted) {
  struct Case {
    const char* name;
    bool close_first;
  };
  for (const Case c : {Case{"stop", false}, Case{"close, then stop", true}}) {
    SCOPED_TRACE(c.name);
    start(server_config(ClientCertMode::required(PeerKeyPolicy::any_key())));
    auto connecting =
        client->connect(client_config(PeerKeyPolicy::pinned(server_id.public_key()), &client_id),
                        server_address(), kPeerName);
    ASSERT_TRUE(connecting);
    for (int i = 0; i < 200 && server->connection_count() == 0; ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server->connection_count(), 1u);

    // Never accepted: a stopped endpoint neither hands it out nor keeps it (under the leak
    // checker, a kept one would also hold the endpoint for good).
    if (c.close_first) server->close_endpoint(0, "");
    run(server->stop());
    EXPECT_FALSE(run(server->accept()).has_value());
    run(client->stop());
    server.reset();
    client.reset();
  }
}

// ---- address translation -----------------------------------------------------------------

asio::awaitable<velm::expected<std::vector<uint8_t>, StreamError>> read_exactly(RecvStream& stream,
                                                                                size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    auto read = co_await stream.read_some(std::span(out).subspan(got));
    if (!read) co_return velm::unexpected(read.error());
    if (*read == 0) break;
    got += *read;
  }
  out.resize(got);
  co_return out;
}

asio::awaitable<velm::expected<void, StreamError>> write_chunk(SendStream& stream,
                                                               std::vector<uint8_t> data) {
  std::span<const uint8_t> rest(data);
  while (!rest.empty()) {
    auto n = co_await stream.write_some(rest);
    if (!n) co_return velm::unexpected(n.error());
    rest = rest.subspan(*n);
  }
  co_return velm::expected<void, StreamError>();
}

// The client dials a placeholder address that never appears on the wire; its packets first
// go through a relay, then straight to the server, while QUIC keeps seeing one peer.
TEST_F(QuicLoopback, RemappedPeerAddressKeepsStreamBytes) {
  start(server_config(ClientCertMode::required(PeerKeyPolicy::any_key())));
  const UdpEndpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  auto mapped =
      std::make_shared<MappedSocket>(UdpPacketSocket::bind(pool_.get_executor(), loopback).value());
  auto mapped_client =
      QuicEndpoint::open(pool_.get_executor(), mapped, base_transport_config(), std::nullopt)
          .value();
  // The relay's socket and task share a strand, so it can be closed from the test.
  asio::ip::udp::socket relay(asio::make_strand(pool_), loopback);
  auto relay_task = asio::co_spawn(
      relay.get_executor(), testing::run_udp_relay(relay, server_address()), asio::use_future);

  const UdpEndpoint placeholder(asio::ip::make_address_v4("240.0.0.1"), 4000);
  mapped->map_peer_address(placeholder, relay.local_endpoint());
  auto connecting = mapped_client.connect(
      client_config(PeerKeyPolicy::pinned(server_id.public_key()), &client_id), placeholder,
      kPeerName);
  ASSERT_TRUE(connecting);
  auto incoming = run(server->accept());
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->remote_address(), relay.local_endpoint());
  auto server_wait = spawn(incoming->established());
  auto client_side = run(connecting->established());
  auto server_side = wait(std::move(server_wait));
  ASSERT_TRUE(client_side && server_side);
  EXPECT_EQ(client_side->remote_address(), placeholder);

  const auto first = pattern(300'000, 4);
  const auto second = pattern(300'000, 5);
  auto stream = run(client_side->open_bi());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(run(write_chunk(*stream->send, first)));
  auto accepted = run(server_side->accept_bi());
  ASSERT_TRUE(accepted);
  auto got_first = run(read_exactly(*accepted->recv, first.size()));
  ASSERT_TRUE(got_first);
  EXPECT_TRUE(*got_first == first);

  // Direct path: same placeholder, now mapped to the server itself; the relay is gone.
  asio::post(relay.get_executor(), [&relay] { relay.close(); });
  relay_task.get();
  mapped->map_peer_address(placeholder, server_address());
  ASSERT_TRUE(run(write_all(*stream->send, second)));
  auto got_second = run(read_all(*accepted->recv));
  ASSERT_TRUE(got_second) << got_second.error().message();
  EXPECT_TRUE(*got_second == second) << got_second->size();
  EXPECT_EQ(client_side->close_reason(), std::nullopt);
  EXPECT_EQ(server_side->close_reason(), std::nullopt);
  EXPECT_EQ(client_side->remote_address(), placeholder);
  EXPECT_EQ(server_side->remote_address(), mapped->local_address().value());
  // Both transfers crossed through one connection: its bytes counted on both sides.
  EXPECT_GT(client_side->stats().udp_tx_bytes, first.size() + second.size());
  EXPECT_GT(server_side->stats().udp_rx_bytes, first.size() + second.size());
}

// ---- packets for no connection -----------------------------------------------------------

// Sends `packet` from `socket` to `to` and returns the first answer (empty after 500 ms).
asio::awaitable<std::vector<uint8_t>> exchange(std::shared_ptr<UdpPacketSocket> socket,
                                               std::vector<uint8_t> packet, UdpEndpoint to) {
  (void)socket->send_raw(packet, to);
  std::vector<uint8_t> buffer(2048);
  const auto deadline = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = socket->try_receive(buffer);
    if (got && *got) {
      buffer.resize((*got)->len);
      co_return buffer;
    }
    co_await sleep_for(2ms);
  }
  co_return std::vector<uint8_t>();
}

TEST_F(QuicLoopback, AnswersUnknownVersionsAndUnknownConnections) {
  start(server_config(ClientCertMode::required(PeerKeyPolicy::any_key())));
  auto raw = UdpPacketSocket::bind(pool_.get_executor(),
                                   UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0))
                 .value();

  // A long header of an unknown version, padded like an Initial: version negotiation.
  std::vector<uint8_t> initial(1200, 0);
  const uint8_t head[] = {0xC0, 0x0A, 0x0A, 0x0A, 0x0A, 16};
  std::copy(std::begin(head), std::end(head), initial.begin());
  std::fill_n(initial.begin() + 6, 16, 0x11);  // destination ID
  initial[22] = 8;                             // source ID length
  std::fill_n(initial.begin() + 23, 8, 0x22);
  const auto negotiation = run(exchange(raw, initial, server_address()));
  ASSERT_GE(negotiation.size(), 1u + 4 + 1 + 8 + 1 + 16 + 4);
  EXPECT_EQ(negotiation[0] & 0x80, 0x80);
  EXPECT_EQ(std::vector<uint8_t>(negotiation.begin() + 1, negotiation.begin() + 5),
            std::vector<uint8_t>(4, 0));  // version 0
  const std::vector<uint8_t> v1 = {0, 0, 0, 1};
  EXPECT_NE(std::search(negotiation.begin() + 5, negotiation.end(), v1.begin(), v1.end()),
            negotiation.end());

  // A short header for no connection of ours: a stateless reset, shorter than the trigger.
  std::vector<uint8_t> stray(100, 0x33);
  stray[0] = 0x41;
  const auto reset = run(exchange(raw, stray, server_address()));
  ASSERT_FALSE(reset.empty());
  EXPECT_LT(reset.size(), stray.size());
  EXPECT_EQ(reset[0] & 0xC0, 0x40);

  // Too short to be answered without risking a loop of resets.
  const auto nothing = run(exchange(raw, std::vector<uint8_t>(30, 0x41), server_address()));
  EXPECT_TRUE(nothing.empty());
}

}  // namespace
}  // namespace velm::net
