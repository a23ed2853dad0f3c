// Whatever order an endpoint, its connections, their streams and the context end in, no
// connection object outlives them: the endpoint owns its connections and nothing owns it back.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "support/quic_loopback.hpp"
#include "velm/net/quic/quic_endpoint.hpp"

namespace velm::net {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s;

// Two endpoints on loopback, one connection between them with one stream that carried a byte
// each way, and the context they run on. Every member may be dropped by a case.
struct Scene {
  explicit Scene(std::chrono::milliseconds idle) {
    auto server_tls =
        server_tls_config(server_id, {"velm-session/1"}, ClientCertMode::disabled()).value();
    auto client_tls = client_tls_config(PeerKeyPolicy::pinned(server_id.public_key()), nullptr,
                                        {"velm-session/1"})
                          .value();
    const UdpEndpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    server_socket = UdpPacketSocket::bind(pool->get_executor(), loopback).value();
    client_socket = UdpPacketSocket::bind(pool->get_executor(), loopback).value();
    server = QuicEndpoint::open(pool->get_executor(), server_socket, base_transport_config(),
                                quic_server_config(server_tls, 0ms, idle).value())
                 .value();
    client = QuicEndpoint::open(pool->get_executor(), client_socket, base_transport_config(),
                                std::nullopt)
                 .value();
    client_config = quic_client_config(client_tls, 0ms, idle).value();
  }

  // Runs `body` on the pool and waits for it. (co_spawn needs a default-constructible result,
  // hence the optional.)
  template <class T>
  T run(asio::awaitable<T> body) {
    auto wrapped = [](asio::awaitable<T> b) -> asio::awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(b));
    };
    auto done = asio::co_spawn(*pool, wrapped(std::move(body)), asio::use_future);
    if (done.wait_for(kLimit) != std::future_status::ready) std::abort();  // frames refer here
    return std::move(*done.get());
  }
  void run(asio::awaitable<void> body) {
    auto done = asio::co_spawn(*pool, std::move(body), asio::use_future);
    if (done.wait_for(kLimit) != std::future_status::ready) std::abort();
    done.get();
  }

  // Connects, accepts, and passes one byte each way on a stream the client opens.
  void connect() {
    auto connecting =
        client->connect(client_config, server_socket->local_address().value(), kPeerName);
    ASSERT_TRUE(connecting);
    auto incoming = run(server->accept());
    ASSERT_TRUE(incoming);
    auto server_side = run(incoming->established());
    auto client_side = run(connecting->established());
    ASSERT_TRUE(server_side && client_side);
    server_connection = std::move(*server_side);
    client_connection = std::move(*client_side);
    auto opened = run(client_connection->open_bi());
    ASSERT_TRUE(opened);
    client_stream = std::move(*opened);
    const uint8_t byte[1] = {7};
    ASSERT_TRUE(run(client_stream->send->write_some(byte)));
    auto accepted = run(server_connection->accept_bi());
    ASSERT_TRUE(accepted);
    server_stream = std::move(*accepted);
    uint8_t got[1] = {};
    ASSERT_EQ(run(server_stream->recv->read_some(got)).value_or(0), 1u);
    ASSERT_TRUE(run(server_stream->send->write_some(byte)));
    ASSERT_EQ(run(client_stream->recv->read_some(got)).value_or(0), 1u);
  }

  // Waits until `endpoint` holds no connection; its statistics then.
  EndpointStats wait_idle(const QuicEndpoint& endpoint) {
    run(endpoint.wait_endpoint_idle());
    return run(endpoint.stats());
  }

  void drop_streams() {
    client_stream.reset();
    server_stream.reset();
  }
  void drop_connections() {
    client_connection.reset();
    server_connection.reset();
  }
  // Starts a connection to the server and waits (up to 2 s) until the server holds it
  // unaccepted; the client's side, which the caller keeps, or none when it could not start.
  std::optional<Connecting> connect_unaccepted() {
    auto connecting =
        client->connect(client_config, server_socket->local_address().value(), kPeerName);
    if (!connecting) return std::nullopt;
    for (int i = 0; i < 400 && run(server->stats()).pending_incoming == 0; ++i)
      std::this_thread::sleep_for(5ms);
    return std::move(*connecting);
  }
  void drop_endpoints() {
    server.reset();
    client.reset();
  }
  // Ends the context at once: what it still has queued (the stops that dropped endpoint
  // handles posted among them) never runs, only destroyed.
  void end_context_now() {
    pool->stop();
    pool->join();
  }

  std::unique_ptr<asio::thread_pool> pool = std::make_unique<asio::thread_pool>(2);
  IdentityKey server_id = testing::new_identity();
  std::shared_ptr<UdpPacketSocket> server_socket;
  std::shared_ptr<UdpPacketSocket> client_socket;
  std::optional<QuicEndpoint> server;
  std::optional<QuicEndpoint> client;
  QuicClientConfig client_config;
  std::optional<QuicConnection> server_connection;
  std::optional<QuicConnection> client_connection;
  std::optional<BiStream> server_stream;
  std::optional<BiStream> client_stream;
};

TEST(QuicEndpointTeardown, NoConnectionOutlivesAnyTeardownOrder) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idle;
    bool connect;
    std::function<void(Scene&)> end;
  };
  const Case cases[] = {
      {"the context ends while the connections close (the endpoint's stop never runs)", 30s, true,
       [](Scene& s) {
         s.server->close_endpoint(0, "service stopped");
         EXPECT_EQ(s.run(s.client_connection->closed()).kind(),
                   ConnectionError::Kind::ApplicationClosed);
         s.drop_streams();
         s.drop_connections();
         s.end_context_now();
         s.drop_endpoints();
       }},
      {"the endpoints stop before their connections close, streams still held", 30s, true,
       [](Scene& s) {
         s.run(s.server->stop());
         s.run(s.client->stop());
         s.drop_endpoints();
         EXPECT_EQ(s.run(s.server_connection->closed()).kind(),
                   ConnectionError::Kind::LocallyClosed);
         const uint8_t byte[1] = {1};
         EXPECT_FALSE(s.run(s.client_stream->send->write_some(byte)));
         s.drop_connections();
         s.drop_streams();
       }},
      {"the peer closes; the endpoints go idle while the application holds everything", 30s, true,
       [](Scene& s) {
         s.client_connection->close(7, "bye");
         EXPECT_EQ(s.run(s.server_connection->closed()),
                   ConnectionError(ConnectionError::Kind::ApplicationClosed, 7, "bye"));
         const EndpointStats server = s.wait_idle(*s.server);
         const EndpointStats client = s.wait_idle(*s.client);
         EXPECT_EQ(server.connections, 0u);
         EXPECT_EQ(server.routes, 0u);
         EXPECT_EQ(client.connections, 0u);
         EXPECT_EQ(client.routes, 0u);
         s.drop_endpoints();
         s.drop_streams();
         s.drop_connections();
       }},
      {"idle timeout on both sides", 300ms, true,
       [](Scene& s) {
         EXPECT_EQ(s.run(s.server_connection->closed()).kind(), ConnectionError::Kind::TimedOut);
         EXPECT_EQ(s.wait_idle(*s.server).connections, 0u);
         EXPECT_EQ(s.wait_idle(*s.client).connections, 0u);
         s.drop_connections();
         s.drop_endpoints();
         s.drop_streams();
       }},
      {"local close, handles dropped, context ends in the closing period", 30s, true,
       [](Scene& s) {
         s.server_connection->close(3, "");
         s.drop_streams();
         s.drop_connections();
         s.end_context_now();
         s.drop_endpoints();
       }},
      {"the last handles go, the endpoint last", 30s, true,
       [](Scene& s) {
         s.drop_streams();
         s.drop_connections();
         EXPECT_EQ(s.wait_idle(*s.server).routes, 0u);
         s.drop_endpoints();
       }},
      {"an incoming connection nobody takes, the context ends first", 30s, false,
       [](Scene& s) {
         auto connecting = s.connect_unaccepted();
         ASSERT_TRUE(connecting);
         EXPECT_EQ(s.run(s.server->stats()).pending_incoming, 1u);
         s.end_context_now();
         s.drop_endpoints();
       }},
      {"an incoming connection nobody takes, the endpoint dropped first", 30s, false,
       [](Scene& s) {
         auto connecting = s.connect_unaccepted();
         ASSERT_TRUE(connecting);
         s.drop_endpoints();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = live_quic_connections();
    {
      Scene scene(c.idle);
      if (c.connect) {
        scene.connect();
        ASSERT_EQ(live_quic_connections(), before + 2);
      }
      c.end(scene);
      scene.drop_streams();
      scene.drop_connections();
      scene.drop_endpoints();
      // The endpoints own their sockets from here; the context goes last.
      scene.server_socket.reset();
      scene.client_socket.reset();
      scene.pool.reset();  // joins once nothing is left to do, or destroys what was abandoned
    }
    EXPECT_EQ(live_quic_connections(), before) << "a connection outlived its teardown";
  }
}

}  // namespace
}  // namespace velm::net
