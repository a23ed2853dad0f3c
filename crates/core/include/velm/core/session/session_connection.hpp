// The connection a session runs on, seen through what the session code needs of it: streams,
// the TLS exporter, the peer's address and key, closing with a code, the closed signal and
// statistics. Production wraps a QUIC connection (make_quic_session_connection); tests run
// the handshakes and the control loop over an in-memory pair.
#pragma once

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
#include "velm/net/framing/byte_stream.hpp"
#include "velm/net/quic/quic_connection.hpp"
#include "velm/net/quic/quic_setup_error.hpp"
#include "velm/net/quic/udp_transport.hpp"

namespace velm::core {

// Both halves of one bidirectional stream.
struct SessionStream {
  std::unique_ptr<net::ByteReader> receive;
  std::unique_ptr<net::ByteWriter> send;
};

class SessionConnection {
 public:
  virtual ~SessionConnection() = default;

  // The next stream the peer opened; the connection's error once it is closed.
  virtual asio::awaitable<velm::expected<SessionStream, net::ConnectionError>> accept_stream() = 0;
  // Opens a stream; the peer learns of it with its first byte.
  virtual asio::awaitable<velm::expected<SessionStream, net::ConnectionError>> open_stream() = 0;

  // 32 bytes of TLS exporter output for `label` with an empty context; both ends of one
  // connection get the same bytes.
  virtual asio::awaitable<velm::expected<net::Key32, net::QuicSetupError>> export_tls_binding(
      std::string_view label) = 0;

  // The peer's address as the session sees it (after any translation of the shared socket).
  virtual net::UdpEndpoint remote_address() const = 0;
  // The key of the peer's certificate; none when it presented none.
  virtual std::optional<net::PublicKey> peer_identity_key() const = 0;

  // Closes with an application code and reason; later calls do nothing. Does not wait.
  virtual void close(uint64_t code, std::string_view reason) = 0;
  // Waits until the connection is closed, by either side, and returns why.
  virtual asio::awaitable<net::ConnectionError> closed() = 0;
  // Why it closed; none while it is open.
  virtual std::optional<net::ConnectionError> close_reason() const = 0;

  virtual net::ConnectionStats stats() const = 0;
  virtual std::chrono::microseconds rtt() const = 0;

  // Datagrams, for media streaming. A connection without datagrams reports none as its size
  // and fails every send.
  virtual velm::expected<void, net::SendDatagramError> send_datagram(
      std::span<const uint8_t> bytes) = 0;
  virtual asio::awaitable<velm::expected<std::vector<uint8_t>, net::ConnectionError>>
  read_datagram() = 0;
  virtual std::optional<size_t> max_datagram_size() const = 0;

  // The QUIC connection underneath, when there is one (none for in-memory connections).
  virtual const net::QuicConnection* quic() const = 0;
};

using SharedSessionConnection = std::shared_ptr<SessionConnection>;

// The production form over an established QUIC connection.
SharedSessionConnection make_quic_session_connection(net::QuicConnection connection);

}  // namespace velm::core
