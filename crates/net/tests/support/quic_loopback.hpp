// Two QUIC endpoints on loopback sockets, with identities and configuration helpers.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "velm/net/crypto/identity.hpp"
#include "velm/net/quic/quic_config.hpp"
#include "velm/net/quic/quic_endpoint.hpp"
#include "velm/net/tls/certificate.hpp"
#include "velm/net/tls/tls_config.hpp"

namespace velm::net::testing {

inline IdentityKey new_identity() { return std::move(generate_identity().value()); }

// A connection seen from both ends.
struct ConnectionPair {
  QuicConnection client;
  QuicConnection server;
};

// A PacketSocket that passes everything to an inner socket and counts the QUIC packets it
// receives with the fixed bit (0x40) cleared.
class RecordingSocket final : public PacketSocket {
 public:
  explicit RecordingSocket(std::shared_ptr<UdpPacketSocket> inner) : inner_(std::move(inner)) {}

  std::error_code send_transmit(const Transmit& transmit) override {
    return inner_->send_transmit(transmit);
  }
  velm::expected<std::optional<ReceiveMeta>, std::error_code> try_receive(
      std::span<uint8_t> buffer) override {
    auto got = inner_->try_receive(buffer);
    if (got && *got && (*got)->len > 0) {
      ++received;
      if ((buffer[0] & 0x40) == 0) ++fixed_bit_cleared;
    }
    return got;
  }
  asio::awaitable<std::error_code> wait_readable() override { return inner_->wait_readable(); }
  asio::awaitable<std::error_code> wait_writable() override { return inner_->wait_writable(); }
  velm::expected<UdpEndpoint, std::error_code> local_address() const override {
    return inner_->local_address();
  }

  std::atomic<size_t> received{0};
  std::atomic<size_t> fixed_bit_cleared{0};

 private:
  std::shared_ptr<UdpPacketSocket> inner_;
};

class QuicLoopback : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kTimeLimit{20'000};

  ~QuicLoopback() override;

  // Binds both sockets and opens both endpoints; the server accepts with `server`. The
  // server's socket is wrapped in server_recorder.
  void start(std::optional<QuicServerConfig> server, EndpointLimits limits = {});
  // Opens both endpoints on sockets the test made (an in-process link, for one).
  void open_endpoints(std::shared_ptr<PacketSocket> server_side,
                      std::shared_ptr<PacketSocket> client_side,
                      std::optional<QuicServerConfig> server, EndpointLimits limits = {});

  QuicServerConfig server_config(const ClientCertMode& mode,
                                 std::vector<std::string> alpn = {"velm-session/1"},
                                 std::chrono::milliseconds keep_alive = kSessionKeepAlive,
                                 std::chrono::milliseconds idle = kSessionIdleTimeout);
  QuicClientConfig client_config(const PeerKeyPolicy& server_keys, const IdentityKey* identity,
                                 std::vector<std::string> alpn = {"velm-session/1"},
                                 std::chrono::milliseconds keep_alive = kSessionKeepAlive,
                                 std::chrono::milliseconds idle = kSessionIdleTimeout);

  UdpEndpoint server_address() const;

  // Connects and accepts one connection; a failure on either side fails the test.
  asio::awaitable<ConnectionPair> connect_pair(const QuicClientConfig& client);
  // Connects and accepts; both outcomes, for handshakes expected to fail.
  struct Outcome {
    velm::expected<QuicConnection, ConnectionError> client;
    std::optional<velm::expected<QuicConnection, ConnectionError>> server;
  };
  asio::awaitable<Outcome> try_connect(const QuicClientConfig& client);

  // Starts `body` on the pool. (co_spawn needs a default-constructible result, hence the
  // optional.)
  template <class T>
  std::future<std::optional<T>> spawn(asio::awaitable<T> body) {
    return asio::co_spawn(pool_, wrap(std::move(body)), asio::use_future);
  }
  std::future<void> spawn(asio::awaitable<void> body) {
    return asio::co_spawn(pool_, std::move(body), asio::use_future);
  }

  // Waits for a spawned body (at most kTimeLimit).
  template <class T>
  static T wait(std::future<std::optional<T>> future) {
    check_in_time(future);
    return std::move(*future.get());
  }
  static void wait(std::future<void> future) {
    check_in_time(future);
    future.get();
  }

  // Runs `body` on the pool and waits for it.
  template <class T>
  T run(asio::awaitable<T> body) {
    return wait(spawn(std::move(body)));
  }

  template <class F>
  static void check_in_time(F& future) {
    if (future.wait_for(kTimeLimit) != std::future_status::ready) {
      ADD_FAILURE() << "test body did not finish in time";
      std::abort();  // its frame still refers to the fixture
    }
  }
  template <class T>
  static asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> body) {
    co_return std::optional<T>(co_await std::move(body));
  }

  asio::thread_pool pool_{2};
  IdentityKey server_id = new_identity();
  IdentityKey client_id = new_identity();
  std::shared_ptr<UdpPacketSocket> server_socket;
  std::shared_ptr<UdpPacketSocket> client_socket;
  std::shared_ptr<RecordingSocket> server_recorder;
  std::optional<QuicEndpoint> server;
  std::optional<QuicEndpoint> client;
};

}  // namespace velm::net::testing
