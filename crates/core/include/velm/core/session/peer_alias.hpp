// The peer alias of an outgoing session: a reserved IPv4 address that stands for the peer in the
// session's QUIC connection, which the shared socket translates to the chosen route.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>

#include "velm/core/socket/demux_socket.hpp"

namespace velm::core {

// The alias of counter value `n`: 240.(bits 24 to 27).(bits 16 to 23).1, port the low 16 bits,
// or 1 when those are 0. Always inside 240.0.0.0/4. Pure.
UdpEndpoint peer_alias_address(uint32_t n);

// The next alias from the socket's alias counter (1, 2, 3, ... per socket). A counter value
// whose low 16 bits are 0 is passed over: its port-1 alias is also the next value's, and two
// live sessions must never share an alias. Safe from any thread.
UdpEndpoint next_peer_alias(DemuxSocket& socket);

// One mapped alias, owned by the set-up that mapped it. Unless the session took it over, the
// mapping is released `release_delay` after the guard and every share() of it are gone (failure
// and cancellation alike), so the close of the connection still reaches the peer through it.
// Move-only.
class PeerAliasMapping {
 public:
  // Maps `alias` to `route` on `socket` now (replacing an earlier mapping of the alias).
  PeerAliasMapping(asio::any_io_executor executor, std::shared_ptr<DemuxSocket> socket,
                   UdpEndpoint alias, const UdpEndpoint& route,
                   std::chrono::milliseconds release_delay);
  PeerAliasMapping(PeerAliasMapping&&) noexcept = default;
  PeerAliasMapping& operator=(PeerAliasMapping&&) = delete;
  PeerAliasMapping(const PeerAliasMapping&) = delete;
  ~PeerAliasMapping() = default;

  const UdpEndpoint& alias() const { return alias_; }

  // Keeps the mapping while held: for a connection that may still be coming up through it.
  std::shared_ptr<const void> share() const { return lease_; }

  // Hands the release over to the session (its control loop releases the alias at the end);
  // neither the guard nor a share releases it any more.
  UdpEndpoint hand_over();

 private:
  struct Lease;
  std::shared_ptr<Lease> lease_;
  UdpEndpoint alias_;
};

}  // namespace velm::core
