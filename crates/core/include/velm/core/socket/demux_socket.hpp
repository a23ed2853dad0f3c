// The core's one UDP socket, shared by the QUIC endpoint and the own control datagrams. It
// sorts what it receives (QUIC to the endpoint, control datagrams to the router queue, the
// rest dropped) and translates peer addresses so that a QUIC connection keeps one peer
// address while its datagrams travel to another (a relay, or a direct address found later).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "velm/base/expected.hpp"
#include "velm/core/socket/bounded_channel.hpp"
#include "velm/net/quic/udp_transport.hpp"

namespace velm::core {

using UdpEndpoint = net::UdpEndpoint;

// One own control datagram waiting for the router: where it came from and a copy of its bytes.
struct RouterItem {
  UdpEndpoint source;
  std::vector<uint8_t> bytes;
};

// The router queue's bound. Control datagrams are small (at most 1200 bytes) and the router
// handles each in microseconds, so 1024 absorbs any burst a peer's checks or a relay's answers
// make; beyond that they are dropped rather than letting a flood grow memory.
inline constexpr std::size_t kRouterQueueCapacity = 1024;

// Hash and equality over the whole socket address: family, IP, port, and for IPv6 also the
// flow information and the scope. The hash is keyed per process so peers cannot aim at
// collisions.
struct EndpointHash {
  std::size_t operator()(const UdpEndpoint& endpoint) const;
};
struct EndpointEqual {
  bool operator()(const UdpEndpoint& a, const UdpEndpoint& b) const;
};
using AddressMap = std::unordered_map<UdpEndpoint, UdpEndpoint, EndpointHash, EndpointEqual>;

// The placeholder peer address of outgoing session number `n`: an IPv4 address in
// 240.0.0.0/4 (reserved, never routed) with the low 28 bits of `n`, and port 1 + the high 4
// bits, so every u32 gives a different address. Never put on the wire: its mapping names the
// real path.
UdpEndpoint placeholder_peer_address(uint32_t n);
// True for an address in 240.0.0.0/4.
bool is_placeholder_address(const UdpEndpoint& endpoint);

class DemuxSocket;

// What binding gives: the shared socket and the receiving end of its router queue.
struct BoundDemuxSocket {
  std::shared_ptr<DemuxSocket> socket;
  BoundedReceiver<RouterItem> router_queue;
};

// Binds a non-blocking UDP socket of `address`'s family to it, on `executor`'s context, with
// an empty router queue of kRouterQueueCapacity. The system's error when the socket cannot be
// made or bound; nothing is left open then.
velm::expected<BoundDemuxSocket, std::error_code> bind_demux_socket(
    const asio::any_io_executor& executor, const UdpEndpoint& address);

// Every member except close() is safe from any thread. The address maps sit under one reader-writer
// lock that is held for a lookup or an update only, never across a wait.
class DemuxSocket final : public net::PacketSocket {
 public:
  DemuxSocket(asio::ip::udp::socket socket, BoundedSender<RouterItem> router);
  ~DemuxSocket() override;

  // ---- the QUIC endpoint's seam -------------------------------------------------------------

  // Sends without waiting, to the outbound mapping of the destination when there is one, cut
  // into datagrams of the segment size (0 counts as 1). The first error ends the transmit and
  // is returned (would_block when the socket cannot take it now); the rest is not sent.
  std::error_code send_transmit(const net::Transmit& transmit) override;

  // The next QUIC datagram with its real source (the endpoint translates per connection
  // through inbound_for_connection once it has routed the packet). On the way, own
  // control datagrams are copied to the router queue (dropped when it is full or the router
  // is gone) and other datagrams are dropped. Receive errors that concern an earlier send or
  // a passing shortage (refused, reset, interrupted, unreachable, no buffer space, no memory)
  // are skipped; any other error is returned. nullopt when nothing is left to read.
  velm::expected<std::optional<net::ReceiveMeta>, std::error_code> try_receive(
      std::span<uint8_t> buffer) override;

  asio::awaitable<std::error_code> wait_readable() override;
  asio::awaitable<std::error_code> wait_writable() override;
  velm::expected<UdpEndpoint, std::error_code> local_address() const override;

  // ---- the core's operations ------------------------------------------------------------------

  // The socket's local address, or the system's error.
  velm::expected<UdpEndpoint, std::error_code> demux_local_addr() const;

  // Outbound a -> b and inbound b -> a, each replacing an earlier entry of the same key.
  void map_peer_address(const UdpEndpoint& a, const UdpEndpoint& b);
  // Removes outbound a and every inbound entry whose value is a; nothing for an unknown a.
  void unmap_peer_address(const UdpEndpoint& a);

  // Where a datagram that really came from `source` belongs for the connection whose peer
  // address is `connection_peer`: that peer address when `connection_peer` maps to `source`
  // or the inbound entry of `source` names `connection_peer`, else `source` itself. Unlike the
  // inbound map alone, it cannot hand one connection's datagrams to another connection that
  // shares the real address (two sessions through one relay, or a reverse session from that
  // peer). The endpoint calls it after routing by connection ID.
  UdpEndpoint inbound_for_connection(const UdpEndpoint& source,
                                     const UdpEndpoint& connection_peer) const override;

  // Sends one own control datagram to `to` itself (the maps are not consulted), waiting while
  // the socket cannot take it. The number of bytes sent, or the system's error.
  // Cancellation throws operation_aborted.
  asio::awaitable<velm::expected<std::size_t, std::error_code>> send_datagram_to(
      std::span<const uint8_t> bytes, UdpEndpoint to);

  // The next outgoing session's peer number (starting at 1), and its placeholder address.
  uint32_t next_peer_number();
  UdpEndpoint next_peer_address();

  // "DemuxSocket { local: 0.0.0.0:5000 }", or without the field when it cannot be read.
  std::string debug_text() const;

  // Closes the socket and the router queue: pending waits end with operation_aborted and the
  // router task ends once it has drained the queue. For shutdown: call it after the endpoint
  // has stopped, since it must not race with the endpoint's own calls on the socket.
  void close();

  // Copies of the maps (tests and diagnostics).
  AddressMap outbound_snapshot() const;
  AddressMap inbound_snapshot() const;

 private:
  asio::ip::udp::socket socket_;
  // The router queue's only sending end.
  BoundedSender<RouterItem> router_;
  std::atomic<uint32_t> next_peer_number_{1};

  mutable std::shared_mutex maps_mutex_;
  AddressMap outbound_;  // guarded by maps_mutex_
  AddressMap inbound_;   // guarded by maps_mutex_
};

}  // namespace velm::core
