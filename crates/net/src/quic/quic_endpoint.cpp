#include "velm/net/quic/quic_endpoint.hpp"

#include <algorithm>
#include <cstring>
#include <sstream>

#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "connection_core.hpp"
#include "endpoint_core.hpp"

namespace velm::net {

namespace {

// Datagrams taken from the socket per turn before the touched connections write.
constexpr size_t kMaxDatagramsPerTurn = 64;
// Large enough for any UDP datagram; QUIC packets never exceed the path MTU.
constexpr size_t kReceiveBufferSize = 65536;

std::string cid_key(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace

ngtcp2_tstamp quic_now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void to_ngtcp2(const UdpEndpoint& endpoint, ngtcp2_sockaddr_union& storage, ngtcp2_addr& addr) {
  std::memcpy(&storage, endpoint.data(), endpoint.size());
  addr.addr = &storage.sa;
  addr.addrlen = static_cast<ngtcp2_socklen>(endpoint.size());
}

UdpEndpoint from_ngtcp2(const ngtcp2_addr& addr) {
  UdpEndpoint endpoint;
  std::memcpy(endpoint.data(), addr.addr, addr.addrlen);
  endpoint.resize(addr.addrlen);
  return endpoint;
}

// ---- EndpointCore ------------------------------------------------------------------------

EndpointCore::EndpointCore(const asio::any_io_executor& executor,
                           std::shared_ptr<PacketSocket> packet_socket,
                           EndpointConfig endpoint_config, EndpointLimits endpoint_limits,
                           std::optional<QuicServerConfig> server_config, UdpEndpoint local_address)
    : strand(asio::make_strand(executor)),
      socket(std::move(packet_socket)),
      config(std::move(endpoint_config)),
      limits(endpoint_limits),
      server(std::move(server_config)),
      local(local_address),
      accept_channel_(make_unbounded_channel<std::shared_ptr<ConnectionCore>>(executor)),
      count_tx_(make_watch<size_t>(executor, 0).first) {
  randombytes_buf(reset_secret.data(), reset_secret.size());
  accept_tx_.emplace(std::move(accept_channel_.first));
}

void EndpointCore::start() {
  asio::co_spawn(strand, receive_loop(),
                 asio::bind_cancellation_slot(receive_cancel_.slot(), asio::detached));
}

void EndpointCore::stop() {
  if (stopped_) return;
  stopped_ = true;
  stopping_.store(true);
  stop_accepting();
  auto connections = std::move(connections_);
  connections_.clear();
  for (auto& c : connections) c->abandon();
  routes_.clear();
  blocked_.clear();
  receive_cancel_.emit(asio::cancellation_type::terminal);
  writable_cancel_.emit(asio::cancellation_type::terminal);
  count_tx_.send(0);
}

void EndpointCore::stop_accepting() {
  accept_tx_.reset();
  // Connections nobody accepted yet hold this endpoint: dropping them breaks that cycle, and
  // accept() ends instead of handing out a connection that is already being given up.
  while (accept_channel_.second.try_receive()) {
  }
}

void EndpointCore::close_all(uint64_t code, const std::string& reason) {
  stopping_.store(true);
  stop_accepting();
  // Copied: a connection may leave the set while it closes.
  std::vector<std::shared_ptr<ConnectionCore>> connections(connections_.begin(),
                                                           connections_.end());
  for (auto& c : connections) c->close_with(code, reason, false);
}

EndpointStats EndpointCore::stats() const {
  std::unordered_set<const ConnectionCore*> held;
  for (const auto& c : connections_) held.insert(c.get());
  for (const auto& [cid, c] : routes_) held.insert(c.get());
  return EndpointStats{held.size(), routes_.size(), accept_channel_.second.size()};
}

void EndpointCore::add_route(const std::string& cid,
                             const std::shared_ptr<ConnectionCore>& connection) {
  routes_[cid] = connection;
}

void EndpointCore::remove_route(const std::string& cid) { routes_.erase(cid); }

void EndpointCore::add_connection(const std::shared_ptr<ConnectionCore>& connection) {
  connections_.insert(connection);
  count_tx_.send(connections_.size());
}

void EndpointCore::remove_connection(const std::shared_ptr<ConnectionCore>& connection) {
  if (connections_.erase(connection) > 0) count_tx_.send(connections_.size());
}

bool EndpointCore::send(std::span<const uint8_t> datagram, const UdpEndpoint& to,
                        const std::shared_ptr<ConnectionCore>& sender) {
  const std::error_code ec = socket->send_transmit(Transmit{to, datagram, std::nullopt});
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    blocked_.push_back(sender);
    if (!writable_wait_) {
      writable_wait_ = true;
      asio::co_spawn(strand, wait_writable(),
                     asio::bind_cancellation_slot(writable_cancel_.slot(), asio::detached));
    }
    return false;
  }
  // Any other send error loses the datagram; QUIC recovers as from any loss.
  return true;
}

asio::awaitable<void> EndpointCore::wait_writable() {
  auto self = shared_from_this();
  const std::error_code ec = co_await socket->wait_writable();
  writable_wait_ = false;
  if (ec || (stopping_ && connections_.empty())) co_return;
  auto blocked = std::move(blocked_);
  blocked_.clear();
  for (auto& weak : blocked) {
    auto c = weak.lock();
    if (c && c->retry_held_packet()) c->flush();
  }
}

asio::awaitable<void> EndpointCore::receive_loop() {
  auto self = shared_from_this();
  std::vector<uint8_t> buffer(kReceiveBufferSize);
  std::vector<std::shared_ptr<ConnectionCore>> touched;
  for (;;) {
    if (const std::error_code ec = co_await socket->wait_readable(); ec) co_return;
    for (size_t i = 0; i < kMaxDatagramsPerTurn; ++i) {
      auto received = socket->try_receive(buffer);
      if (!received || !*received) break;
      dispatch(std::span(buffer.data(), (*received)->len), (*received)->source, touched);
    }
    // One write per connection for the whole batch: acknowledgements and answers coalesce.
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (auto& c : touched) c->flush();
    touched.clear();
  }
}

void EndpointCore::dispatch(std::span<const uint8_t> packet, const UdpEndpoint& from,
                            std::vector<std::shared_ptr<ConnectionCore>>& touched) {
  // The fixed bit is never greased towards this endpoint, so without it this is no QUIC.
  if (packet.empty() || (packet[0] & 0x40) == 0) return;
  ngtcp2_version_cid vc;
  const int rv =
      ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), kConnectionIdLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (server && !stopping_) send_version_negotiation(vc, from);
    return;
  }
  if (rv != 0) return;
  if (auto it = routes_.find(cid_key(vc.dcid, vc.dcidlen)); it != routes_.end()) {
    auto connection = it->second;
    connection->receive(packet, socket->inbound_for_connection(from, connection->remote()));
    touched.push_back(std::move(connection));
    return;
  }
  if (packet[0] & 0x80) {
    accept_new(packet, from, touched);
    return;
  }
  send_stateless_reset(packet, vc, from);
}

void EndpointCore::accept_new(std::span<const uint8_t> packet, const UdpEndpoint& from,
                              std::vector<std::shared_ptr<ConnectionCore>>& touched) {
  if (!server || stopping_ || !accept_tx_) return;
  ngtcp2_pkt_hd header;
  if (ngtcp2_accept(&header, packet.data(), packet.size()) != 0) return;
  if (accept_channel_.second.size() >= limits.max_pending_incoming) return;
  auto connection = std::make_shared<ConnectionCore>(
      shared_from_this(), true, server->tls, ConnectionLimits::from(server->transport, limits),
      local, from);
  if (!connection->init_server(header)) {
    connection->abandon();
    return;
  }
  add_connection(connection);
  connection->receive(packet, from);
  accept_tx_->send(connection);
  touched.push_back(std::move(connection));
}

void EndpointCore::send_version_negotiation(const ngtcp2_version_cid& vc, const UdpEndpoint& to) {
  std::array<uint8_t, 256> out;
  const std::vector<uint32_t>& versions = config.supported_versions;
  uint8_t unused = 0;
  randombytes_buf(&unused, 1);
  const auto n =
      ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen,
                                           vc.dcid, vc.dcidlen, versions.data(), versions.size());
  if (n > 0)
    (void)socket->send_transmit(
        Transmit{to, std::span(out.data(), static_cast<size_t>(n)), std::nullopt});
}

void EndpointCore::send_stateless_reset(std::span<const uint8_t> packet,
                                        const ngtcp2_version_cid& vc, const UdpEndpoint& to) {
  // A reset must be shorter than what provoked it, so two endpoints cannot loop on each
  // other; too short a packet gets nothing.
  constexpr size_t kMinResetTrigger = 1 + kConnectionIdLength + NGTCP2_MIN_STATELESS_RESET_RANDLEN +
                                      NGTCP2_STATELESS_RESET_TOKENLEN + 1;
  if (vc.dcidlen != kConnectionIdLength || packet.size() < kMinResetTrigger) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::array<uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret.data(),
                                                   reset_secret.size(), &cid) != 0) {
    return;
  }
  std::array<uint8_t, 64> random;
  const size_t random_len =
      std::min(random.size(), packet.size() - 1 - NGTCP2_STATELESS_RESET_TOKENLEN - 1);
  randombytes_buf(random.data(), random_len);
  std::array<uint8_t, 128> out;
  const auto n = ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), token.data(),
                                                  random.data(), random_len);
  if (n > 0)
    (void)socket->send_transmit(
        Transmit{to, std::span(out.data(), static_cast<size_t>(n)), std::nullopt});
}

// ---- ConnectError ------------------------------------------------------------------------

std::string ConnectError::message() const {
  switch (kind_) {
    case Kind::EndpointStopping:
      return "endpoint stopping";
    case Kind::InvalidAddress:
      return "invalid remote address: " + detail_;
    case Kind::Setup:
      return "connection setup failed: " + detail_;
  }
  __builtin_unreachable();
}

// ---- QuicEndpoint ------------------------------------------------------------------------

QuicEndpoint::QuicEndpoint(std::shared_ptr<EndpointCore> core)
    : core_(core), last_handle_(core.get(), [core](void*) {
        asio::post(core->strand, [core] { core->stop(); });
      }) {}

velm::expected<QuicEndpoint, std::error_code> QuicEndpoint::open(
    const asio::any_io_executor& executor, std::shared_ptr<PacketSocket> socket,
    EndpointConfig config, std::optional<QuicServerConfig> server, EndpointLimits limits) {
  auto local = socket->local_address();
  if (!local) return velm::unexpected(local.error());
  auto core = std::make_shared<EndpointCore>(executor, std::move(socket), std::move(config), limits,
                                             std::move(server), *local);
  asio::post(core->strand, [core] { core->start(); });
  return QuicEndpoint(std::move(core));
}

velm::expected<Connecting, ConnectError> QuicEndpoint::connect(const QuicClientConfig& client,
                                                               const UdpEndpoint& remote,
                                                               std::string_view server_name) const {
  return connect_with(client.tls, client.transport, remote, server_name);
}

velm::expected<Connecting, ConnectError> QuicEndpoint::connect_with(
    std::shared_ptr<const TlsSessionConfig> tls, const QuicTransportConfig& transport,
    const UdpEndpoint& remote, std::string_view server_name) const {
  if (core_->stopping())
    return velm::unexpected(ConnectError(ConnectError::Kind::EndpointStopping));
  if (remote.port() == 0 || remote.address().is_unspecified() ||
      remote.protocol() != core_->local.protocol()) {
    std::ostringstream text;
    text << remote;
    return velm::unexpected(ConnectError(ConnectError::Kind::InvalidAddress, text.str()));
  }
  if (!tls)
    return velm::unexpected(ConnectError(ConnectError::Kind::Setup, "no TLS configuration"));
  auto connection = std::make_shared<ConnectionCore>(
      core_, false, std::move(tls), ConnectionLimits::from(transport, core_->limits), core_->local,
      remote);
  // Set up on the strand, which owns the routing table; the caller does not wait for it.
  asio::post(core_->strand, [core = core_, connection, name = std::string(server_name)] {
    if (core->stopping()) {
      connection->fail_setup("endpoint stopping");
      return;
    }
    if (auto ready = connection->init_client(name); !ready) {
      connection->fail_setup(ready.error());
      return;
    }
    core->add_connection(connection);
    connection->flush();
  });
  return Connecting(std::move(connection));
}

asio::awaitable<std::optional<Incoming>> QuicEndpoint::accept() const {
  auto connection = co_await core_->accept_queue().receive();
  if (!connection) co_return std::nullopt;
  co_return Incoming(std::move(*connection));
}

void QuicEndpoint::close_endpoint(uint64_t code, std::string_view reason) const {
  asio::post(core_->strand,
             [core = core_, code, reason = std::string(reason)] { core->close_all(code, reason); });
}

asio::awaitable<void> QuicEndpoint::wait_endpoint_idle() const {
  auto count = core_->connection_count();
  co_await count.wait_for([](size_t n) { return n == 0; });
}

namespace {

asio::awaitable<void> stop_on_strand(std::shared_ptr<EndpointCore> core) {
  core->stop();
  co_return;
}

}  // namespace

asio::awaitable<void> QuicEndpoint::stop() const {
  co_await asio::co_spawn(core_->strand, stop_on_strand(core_), asio::use_awaitable);
}

size_t QuicEndpoint::connection_count() const { return core_->connection_count_now(); }

namespace {

asio::awaitable<EndpointStats> stats_on_strand(std::shared_ptr<EndpointCore> core) {
  co_return core->stats();
}

}  // namespace

asio::awaitable<EndpointStats> QuicEndpoint::stats() const {
  co_return co_await asio::co_spawn(core_->strand, stats_on_strand(core_), asio::use_awaitable);
}

velm::expected<UdpEndpoint, std::error_code> QuicEndpoint::local_address() const {
  return core_->socket->local_address();
}

// ---- Connecting / Incoming ---------------------------------------------------------------

namespace {

asio::awaitable<velm::expected<QuicConnection, ConnectionError>> wait_established(
    std::shared_ptr<ConnectionCore> core) {
  auto phase = core->phase();
  auto reached = co_await phase.wait_for(
      [](ConnectionCore::Phase p) { return p != ConnectionCore::Phase::Handshaking; });
  if (reached == ConnectionCore::Phase::Established) co_return QuicConnection(std::move(core));
  co_return velm::unexpected(
      core->close_reason().value_or(ConnectionError(ConnectionError::Kind::LocallyClosed)));
}

}  // namespace

asio::awaitable<velm::expected<QuicConnection, ConnectionError>> Connecting::established() {
  return wait_established(core_);
}

UdpEndpoint Incoming::remote_address() const { return core_->remote(); }

void Incoming::refuse() {
  asio::post(core_->strand(),
             [core = core_] { core->close_with(NGTCP2_CONNECTION_REFUSED, {}, true); });
}

asio::awaitable<velm::expected<QuicConnection, ConnectionError>> Incoming::established() {
  asio::post(core_->strand(), [core = core_] { core->accept_incoming(); });
  return wait_established(core_);
}

}  // namespace velm::net
