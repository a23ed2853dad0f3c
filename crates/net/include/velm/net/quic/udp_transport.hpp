// The socket seam under the QUIC endpoint: one UDP datagram per call in both directions. The
// core's shared socket implements it (with its address maps and datagram sorting);
// UdpPacketSocket is the plain version on a socket of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "velm/base/expected.hpp"

namespace velm::net {

using UdpEndpoint = asio::ip::udp::endpoint;

// One send: `contents` to `destination`, cut into datagrams of `segment_size` bytes when set.
struct Transmit {
  UdpEndpoint destination;
  std::span<const uint8_t> contents;
  std::optional<size_t> segment_size;
};

// Where a received datagram came from (after any address translation) and its length.
struct ReceiveMeta {
  UdpEndpoint source;
  size_t len = 0;
};

// Waits until `socket` is ready for `wait`; the wait's error (operation_aborted when
// cancelled or closed). Both PacketSocket implementations wait this way.
asio::awaitable<std::error_code> wait_socket_ready(asio::ip::udp::socket& socket,
                                                   asio::ip::udp::socket::wait_type wait);

// What the endpoint needs of a UDP socket. send_transmit and try_receive never wait; the
// waits end with an error (operation_aborted when cancelled or when the socket closes).
// Calls come from the endpoint's strand, one wait of each kind at a time.
class PacketSocket {
 public:
  virtual ~PacketSocket() = default;

  // Sends without waiting. asio::error::would_block when the socket cannot take it now: the
  // caller keeps the datagram and retries after wait_writable.
  virtual std::error_code send_transmit(const Transmit& transmit) = 0;

  // One datagram into `buffer` without waiting: its metadata, nullopt when none is queued, or
  // the socket's error. A datagram longer than `buffer` is cut.
  virtual velm::expected<std::optional<ReceiveMeta>, std::error_code> try_receive(
      std::span<uint8_t> buffer) = 0;

  virtual asio::awaitable<std::error_code> wait_readable() = 0;
  virtual asio::awaitable<std::error_code> wait_writable() = 0;

  virtual velm::expected<UdpEndpoint, std::error_code> local_address() const = 0;

  // The source a routed connection whose peer address is `connection_peer` sees for a
  // datagram from `source`. The endpoint asks after routing by connection ID, so a socket
  // with address maps translates per connection and one mapping cannot hand another
  // connection's packets over. Called on the endpoint's strand; the default keeps `source`.
  virtual UdpEndpoint inbound_for_connection(const UdpEndpoint& source,
                                             const UdpEndpoint& connection_peer) const {
    (void)connection_peer;
    return source;
  }
};

// A PacketSocket on a non-blocking asio UDP socket of its own, without address maps.
class UdpPacketSocket final : public PacketSocket {
 public:
  // Binds to `local`; the system's error when that fails.
  static velm::expected<std::shared_ptr<UdpPacketSocket>, std::error_code> bind(
      const asio::any_io_executor& executor, const UdpEndpoint& local);

  std::error_code send_transmit(const Transmit& transmit) override;
  velm::expected<std::optional<ReceiveMeta>, std::error_code> try_receive(
      std::span<uint8_t> buffer) override;
  asio::awaitable<std::error_code> wait_readable() override;
  asio::awaitable<std::error_code> wait_writable() override;
  velm::expected<UdpEndpoint, std::error_code> local_address() const override;

  // Sends one datagram to `to` (tests use it to aim raw bytes at an endpoint).
  std::error_code send_raw(std::span<const uint8_t> bytes, const UdpEndpoint& to);
  // Closes the socket; pending waits end with operation_aborted.
  void close();

  explicit UdpPacketSocket(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}

 private:
  asio::ip::udp::socket socket_;
};

}  // namespace velm::net
