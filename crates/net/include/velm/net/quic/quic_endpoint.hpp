// The QUIC endpoint: QUIC (ngtcp2 + GnuTLS) over one UDP socket that the application owns,
// reached through the PacketSocket seam. Connections are routed by fixed-length connection
// IDs; all of the endpoint's connections run on one strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "velm/base/expected.hpp"
#include "velm/net/quic/quic_config.hpp"
#include "velm/net/quic/quic_connection.hpp"
#include "velm/net/quic/udp_transport.hpp"

namespace velm::net {

// Length of every connection ID this endpoint issues, so short headers can be routed.
inline constexpr size_t kConnectionIdLength = 16;

// Endpoint knobs beyond the QUIC configurations; tests shorten them.
struct EndpointLimits {
  std::chrono::milliseconds handshake_timeout{10'000};
  size_t max_pending_incoming = 64;  // unaccepted incoming connections; more are dropped
  uint64_t connection_receive_window = 12'500'000;
  size_t stream_send_buffer = 2 << 20;  // unacknowledged bytes per stream before writes wait
};

// Why connect() could not start; message() gives the display text.
class ConnectError {
 public:
  enum class Kind {
    EndpointStopping,  // "endpoint stopping"
    InvalidAddress,    // "invalid remote address: {address}"
    Setup,             // "connection setup failed: {detail}"
  };
  ConnectError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  std::string message() const;
  friend bool operator==(const ConnectError&, const ConnectError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

// What an endpoint holds at one moment; tests read it to find connections left behind.
struct EndpointStats {
  // Connections the endpoint keeps alive: open, closing, draining or not yet accepted, plus
  // any that only a leftover route still names.
  size_t connections = 0;
  size_t routes = 0;            // connection IDs routed to them
  size_t pending_incoming = 0;  // incoming connections nobody has accepted yet
};

// Connection objects alive in this process, on every endpoint, held by the endpoint or by
// handles; tests compare it before and after to find leaked connections. Any thread.
size_t live_quic_connections();

class ConnectionCore;
class EndpointCore;

// A connection on its way up (outgoing).
class Connecting {
 public:
  explicit Connecting(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}
  // Waits for the handshake (a client counts as connected once the server confirmed it).
  asio::awaitable<velm::expected<QuicConnection, ConnectionError>> established();

 private:
  std::shared_ptr<ConnectionCore> core_;
};

// An incoming connection. Until the application accepts it (established()) or refuses it,
// nothing is sent to the peer.
class Incoming {
 public:
  explicit Incoming(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}
  UdpEndpoint remote_address() const;
  // Closes it with the transport error CONNECTION_REFUSED; nothing else happens.
  void refuse();
  // Accepts it and waits for the handshake.
  asio::awaitable<velm::expected<QuicConnection, ConnectionError>> established();

 private:
  std::shared_ptr<ConnectionCore> core_;
};

// Handle of an endpoint; copies share it. When the last copy is gone the endpoint stops
// receiving and its connections end without a word to their peers (close_endpoint first for
// an orderly end).
class QuicEndpoint {
 public:
  // Starts receiving on `socket`. `server`: how incoming connections are handled; without it
  // they are ignored. Fails only when the socket has no local address.
  static velm::expected<QuicEndpoint, std::error_code> open(const asio::any_io_executor& executor,
                                                            std::shared_ptr<PacketSocket> socket,
                                                            EndpointConfig config,
                                                            std::optional<QuicServerConfig> server,
                                                            EndpointLimits limits = {});

  // Starts a connection to `remote`, naming `server_name` in the TLS handshake. Fails at
  // once for an unusable address or an endpoint that is closing.
  velm::expected<Connecting, ConnectError> connect(const QuicClientConfig& client,
                                                   const UdpEndpoint& remote,
                                                   std::string_view server_name) const;
  // As connect, with any TLS session configuration (tests offer other suites with it).
  velm::expected<Connecting, ConnectError> connect_with(std::shared_ptr<const TlsSessionConfig> tls,
                                                        const QuicTransportConfig& transport,
                                                        const UdpEndpoint& remote,
                                                        std::string_view server_name) const;

  // The next incoming connection; nullopt once the endpoint is closed. One task at a time.
  asio::awaitable<std::optional<Incoming>> accept() const;

  // Closes every connection with this application code and reason and accepts nothing more.
  void close_endpoint(uint64_t code, std::string_view reason) const;
  // Completes when no connection is left (closing and draining ones included).
  asio::awaitable<void> wait_endpoint_idle() const;

  // Stops the endpoint as dropping its last handle does, and completes once that stop has run
  // on the endpoint's strand: from then on the endpoint starts nothing on its socket, so the
  // socket's owner may close it (an asio socket must not be closed while another thread
  // cancels its waits).
  asio::awaitable<void> stop() const;

  size_t connection_count() const;
  // A snapshot taken on the endpoint's strand.
  asio::awaitable<EndpointStats> stats() const;
  velm::expected<UdpEndpoint, std::error_code> local_address() const;

 private:
  explicit QuicEndpoint(std::shared_ptr<EndpointCore> core);

  std::shared_ptr<EndpointCore> core_;
  std::shared_ptr<void> last_handle_;  // stops the endpoint when the last copy goes
};

}  // namespace velm::net
