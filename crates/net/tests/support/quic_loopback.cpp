#include "support/quic_loopback.hpp"

#include "velm/net/async/select.hpp"

namespace velm::net::testing {

QuicLoopback::~QuicLoopback() {
  server.reset();
  client.reset();
  pool_.join();  // returns once the endpoints' stop has run and nothing is left to do
}

void QuicLoopback::start(std::optional<QuicServerConfig> server_side, EndpointLimits limits) {
  const UdpEndpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  server_socket = UdpPacketSocket::bind(pool_.get_executor(), loopback).value();
  client_socket = UdpPacketSocket::bind(pool_.get_executor(), loopback).value();
  server_recorder = std::make_shared<RecordingSocket>(server_socket);
  open_endpoints(server_recorder, client_socket, std::move(server_side), limits);
}

void QuicLoopback::open_endpoints(std::shared_ptr<PacketSocket> server_side,
                                  std::shared_ptr<PacketSocket> client_side,
                                  std::optional<QuicServerConfig> server_config,
                                  EndpointLimits limits) {
  server = QuicEndpoint::open(pool_.get_executor(), std::move(server_side), base_transport_config(),
                              std::move(server_config), limits)
               .value();
  client = QuicEndpoint::open(pool_.get_executor(), std::move(client_side), base_transport_config(),
                              std::nullopt, limits)
               .value();
}

QuicServerConfig QuicLoopback::server_config(const ClientCertMode& mode,
                                             std::vector<std::string> alpn,
                                             std::chrono::milliseconds keep_alive,
                                             std::chrono::milliseconds idle) {
  auto tls = server_tls_config(server_id, std::move(alpn), mode);
  EXPECT_TRUE(tls) << tls.error().message();
  return quic_server_config(*tls, keep_alive, idle).value();
}

QuicClientConfig QuicLoopback::client_config(const PeerKeyPolicy& server_keys,
                                             const IdentityKey* identity,
                                             std::vector<std::string> alpn,
                                             std::chrono::milliseconds keep_alive,
                                             std::chrono::milliseconds idle) {
  auto tls = client_tls_config(server_keys, identity, std::move(alpn));
  EXPECT_TRUE(tls) << tls.error().message();
  return quic_client_config(*tls, keep_alive, idle).value();
}

UdpEndpoint QuicLoopback::server_address() const {
  // Without a loopback socket the endpoint runs on one the test made.
  return server_socket ? server_socket->local_address().value() : server->local_address().value();
}

asio::awaitable<QuicLoopback::Outcome> QuicLoopback::try_connect(const QuicClientConfig& config) {
  auto connecting = client->connect(config, server_address(), kPeerName);
  if (!connecting) {
    ADD_FAILURE() << connecting.error().message();
    co_return Outcome{velm::unexpected(ConnectionError(ConnectionError::Kind::LocallyClosed)), {}};
  }
  // Over a lossy link every packet of the client's attempt may be lost, so that the server
  // never sees it: the client's failure then ends the wait for an incoming connection.
  auto first = co_await select(server->accept(), connecting->established());
  std::optional<Incoming> incoming;
  if (first.index() == 1) {
    auto client_failed = std::move(std::get<1>(first));
    if (!client_failed) co_return Outcome{std::move(client_failed), {}};
    incoming = co_await server->accept();
  } else {
    incoming = std::move(std::get<0>(first));
  }
  std::optional<velm::expected<QuicConnection, ConnectionError>> server_side;
  if (!incoming) {
    ADD_FAILURE() << "no incoming connection";
    co_return Outcome{co_await connecting->established(), {}};
  }
  // Accepting starts at the call; the two waits only observe the handshake.
  auto server_wait = incoming->established();
  auto client_side = co_await connecting->established();
  server_side = co_await std::move(server_wait);
  co_return Outcome{std::move(client_side), std::move(server_side)};
}

asio::awaitable<ConnectionPair> QuicLoopback::connect_pair(const QuicClientConfig& config) {
  auto outcome = co_await try_connect(config);
  if (!outcome.client) ADD_FAILURE() << "client: " << outcome.client.error().message();
  if (!outcome.server || !*outcome.server) {
    ADD_FAILURE() << "server: " << (outcome.server ? outcome.server->error().message() : "none");
  }
  if (!outcome.client || !outcome.server || !*outcome.server)
    throw std::runtime_error("no connection");
  co_return ConnectionPair{std::move(*outcome.client), std::move(**outcome.server)};
}

}  // namespace velm::net::testing
