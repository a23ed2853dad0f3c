// The QUIC endpoint over loopback: handshake latency (connect until both ends are
// established, mutual pinning) and 1200-byte datagram throughput on one connection.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "velm/net/crypto/identity.hpp"
#include "velm/net/quic/quic_config.hpp"
#include "velm/net/quic/quic_endpoint.hpp"
#include "velm/net/tls/certificate.hpp"
#include "velm/net/tls/tls_config.hpp"

namespace velm::net {
namespace {

using namespace std::chrono_literals;

template <class T>
asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> body) {
  co_return std::optional<T>(co_await std::move(body));
}

// Two endpoints on loopback with mutually pinned identities.
struct Loopback {
  Loopback() {
    const UdpEndpoint any(asio::ip::make_address_v4("127.0.0.1"), 0);
    server_socket = UdpPacketSocket::bind(pool.get_executor(), any).value();
    client_socket = UdpPacketSocket::bind(pool.get_executor(), any).value();
    auto server_tls =
        server_tls_config(server_id, {"velm-session/1"},
                          ClientCertMode::required(PeerKeyPolicy::pinned(client_id.public_key())));
    auto client_tls = client_tls_config(PeerKeyPolicy::pinned(server_id.public_key()), &client_id,
                                        {"velm-session/1"});
    server = QuicEndpoint::open(
                 pool.get_executor(), server_socket, base_transport_config(),
                 quic_server_config(*server_tls, kSessionKeepAlive, kSessionIdleTimeout).value())
                 .value();
    client = QuicEndpoint::open(pool.get_executor(), client_socket, base_transport_config(),
                                std::nullopt)
                 .value();
    client_config = quic_client_config(*client_tls, kSessionKeepAlive, kSessionIdleTimeout).value();
  }
  ~Loopback() {
    server.reset();
    client.reset();
    pool.join();
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    return std::move(*asio::co_spawn(pool, wrap(std::move(body)), asio::use_future).get());
  }

  // Connects, accepts and waits for both ends inside one task, as the core does; returns the
  // seconds from connect to both ends established.
  asio::awaitable<double> timed_handshake() {
    const auto started = std::chrono::steady_clock::now();
    auto connecting =
        client->connect(client_config, server_socket->local_address().value(), kPeerName);
    auto incoming = co_await server->accept();
    auto server_wait = incoming->established();
    auto client_side = co_await connecting->established();
    auto server_side = co_await std::move(server_wait);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    client_side->close(0, {});
    co_await server_side->closed();
    co_return seconds;
  }

  // Both ends of one new connection.
  std::pair<QuicConnection, QuicConnection> connect() {
    auto connecting =
        client->connect(client_config, server_socket->local_address().value(), kPeerName);
    auto incoming = run(server->accept());
    auto server_wait = asio::co_spawn(pool, wrap(incoming->established()), asio::use_future);
    auto client_side = run(connecting->established());
    auto server_side = std::move(*server_wait.get());
    return {std::move(*client_side), std::move(*server_side)};
  }

  asio::thread_pool pool{2};
  IdentityKey server_id = std::move(generate_identity().value());
  IdentityKey client_id = std::move(generate_identity().value());
  std::shared_ptr<UdpPacketSocket> server_socket;
  std::shared_ptr<UdpPacketSocket> client_socket;
  std::optional<QuicEndpoint> server;
  std::optional<QuicEndpoint> client;
  QuicClientConfig client_config;
};

void BM_QuicHandshake(benchmark::State& state) {
  Loopback loopback;
  std::vector<double> times;
  for (auto _ : state) {
    const double seconds = loopback.run(loopback.timed_handshake());
    state.SetIterationTime(seconds);
    times.push_back(seconds);
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) state.counters["median_us"] = times[times.size() / 2] * 1e6;
}
BENCHMARK(BM_QuicHandshake)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

asio::awaitable<void> count_datagrams(QuicConnection connection, std::atomic<size_t>& arrived) {
  for (;;) {
    auto datagram = co_await connection.read_datagram();
    if (!datagram) co_return;
    arrived.fetch_add(1, std::memory_order_relaxed);
  }
}

void BM_QuicDatagrams1200(benchmark::State& state) {
  Loopback loopback;
  auto [client, server] = loopback.connect();
  // Path MTU discovery first, so 1200-byte payloads fit.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (client.max_datagram_size().value_or(0) < 1200 &&
         std::chrono::steady_clock::now() < deadline) {
    (void)client.send_datagram(std::vector<uint8_t>(16));
    std::this_thread::sleep_for(5ms);
  }
  if (client.max_datagram_size().value_or(0) < 1200) {
    state.SkipWithError("path MTU stayed below 1200-byte datagrams");
    return;
  }
  std::atomic<size_t> arrived{0};
  auto counter = asio::co_spawn(loopback.pool, count_datagrams(server, arrived), asio::use_future);
  const std::vector<uint8_t> payload(1200, 0x5A);
  constexpr size_t kBatch = 1000;
  size_t sent = 0;
  for (auto _ : state) {
    // One batch in flight at a time: datagrams are not retransmitted, so the rate counted is
    // what arrives, without overflowing the socket buffers.
    const size_t before = arrived.load();
    for (size_t i = 0; i < kBatch; ++i) (void)client.send_datagram(payload);
    sent += kBatch;
    const auto until = std::chrono::steady_clock::now() + 200ms;
    while (arrived.load() < before + kBatch && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(arrived.load()));
  state.counters["delivered"] = benchmark::Counter(static_cast<double>(arrived.load()) / sent);
  client.close(0, {});
  server.close(0, {});
  counter.get();
}
BENCHMARK(BM_QuicDatagrams1200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velm::net
