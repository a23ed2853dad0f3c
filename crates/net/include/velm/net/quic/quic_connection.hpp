// A QUIC connection of the endpoint: streams, datagrams, close codes and statistics.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "velm/base/expected.hpp"
#include "velm/net/crypto/crypto.hpp"
#include "velm/net/crypto/identity.hpp"
#include "velm/net/quic/quic_setup_error.hpp"
#include "velm/net/quic/quic_stream.hpp"
#include "velm/net/quic/udp_transport.hpp"

namespace velm::net {

// Why a connection ended (or never came up); message() gives the display text.
class ConnectionError {
 public:
  enum class Kind {
    ApplicationClosed,  // the peer closed with an application code: "closed by peer: {code}[:
                        // {reason}]"
    LocallyClosed,      // this side closed it: "closed"
    TransportClosed,    // the peer ended it with a transport error: "aborted by peer: {error}"
    TransportError,  // this side ended it on a protocol or TLS failure: "transport error: {detail}"
    TimedOut,        // idle or handshake time limit: "timed out"
    Reset,           // stateless reset from the peer: "reset by peer"
    VersionMismatch,  // "peer supports no common QUIC version"
  };

  ConnectionError(Kind kind, uint64_t code = 0, std::string reason = {})
      : kind_(kind), code_(code), reason_(std::move(reason)) {}

  Kind kind() const { return kind_; }
  // ApplicationClosed: the application code. TransportClosed: the QUIC transport error code
  // (0x2 connection refused, 0x100 + alert for TLS alerts).
  uint64_t code() const { return code_; }
  // The peer's reason phrase (ApplicationClosed, TransportClosed) or the local detail
  // (TransportError).
  const std::string& reason() const { return reason_; }
  std::string message() const;

  friend bool operator==(const ConnectionError&, const ConnectionError&) = default;

 private:
  Kind kind_;
  uint64_t code_;
  std::string reason_;
};

// Why a datagram was not queued.
enum class SendDatagramError {
  TooLarge,           // "datagram too large"
  UnsupportedByPeer,  // "datagrams not supported by peer"
  ConnectionLost,     // "connection lost"
};
std::string_view message(SendDatagramError error);

// Bytes carried in UDP datagrams, QUIC headers and retransmissions included.
struct ConnectionStats {
  uint64_t udp_tx_bytes = 0;
  uint64_t udp_rx_bytes = 0;
  uint64_t udp_tx_datagrams = 0;
  uint64_t udp_rx_datagrams = 0;
};

class ConnectionCore;  // the endpoint's side of a connection (internal)

// Handle of an established connection. Copies share the connection; when the last copy is
// gone the connection is closed with code 0. Every member is safe from any thread.
class QuicConnection {
 public:
  explicit QuicConnection(std::shared_ptr<ConnectionCore> core);

  // The peer's address as QUIC sees it (after any inbound address translation).
  UdpEndpoint remote_address() const;

  // Opens a bidirectional stream, waiting while the peer's stream limit is reached. The peer
  // learns of the stream with its first byte. Fails once the connection is closed.
  asio::awaitable<velm::expected<BiStream, ConnectionError>> open_bi() const;
  // The next stream the peer opened; fails once the connection is closed.
  asio::awaitable<velm::expected<BiStream, ConnectionError>> accept_bi() const;

  // Queues one datagram. Fails when it is larger than max_datagram_size(), when the peer takes
  // no datagrams, or when the connection is closed. When the send buffer is full the oldest
  // queued datagram is dropped.
  velm::expected<void, SendDatagramError> send_datagram(std::span<const uint8_t> bytes) const;
  // The next received datagram; the connection's error once it is closed.
  asio::awaitable<velm::expected<std::vector<uint8_t>, ConnectionError>> read_datagram() const;
  // The largest datagram payload that fits the current path; nullopt when the peer takes no
  // datagrams or the handshake is not complete.
  std::optional<size_t> max_datagram_size() const;

  // Closes with an application code and reason (sent to the peer); later calls do nothing.
  // Does not wait; the connection's streams and datagram reads fail with LocallyClosed.
  void close(uint64_t code, std::string_view reason) const;
  // Waits until the connection is closed and returns why.
  asio::awaitable<ConnectionError> closed() const;
  // Why the connection closed; nullopt while it is open.
  std::optional<ConnectionError> close_reason() const;

  // The 32-byte key of the peer's Ed25519 certificate; nullopt when it presented none or not
  // exactly one.
  std::optional<PublicKey> peer_identity_key() const;
  // The peer's certificates, DER.
  std::vector<std::vector<uint8_t>> peer_certificates() const;
  // The negotiated ALPN protocol.
  std::string alpn() const;
  // 32 bytes of TLS exporter output for `label` with an empty context (export_tls_binding of
  // the session); Exporter when the session cannot export. Runs on the endpoint's strand,
  // which owns the TLS session.
  asio::awaitable<velm::expected<Key32, QuicSetupError>> export_tls_binding(
      std::string_view label) const;

  // Smoothed round-trip estimate.
  std::chrono::microseconds rtt() const;
  ConnectionStats stats() const;

  const std::shared_ptr<ConnectionCore>& core() const { return core_; }

 private:
  std::shared_ptr<ConnectionCore> core_;
  std::shared_ptr<void> last_handle_;  // closes the connection when the last copy goes
};

}  // namespace velm::net
