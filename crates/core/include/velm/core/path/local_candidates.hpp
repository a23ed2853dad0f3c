// Host candidates of the shared socket, ranked by the kind of interface, and the path kind of
// a session's peer address. Plain functions: no task, no lock, no state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "velm/core/path/interface_list.hpp"
#include "velm/net/quic/udp_transport.hpp"
#include "velm/proto/common.pb.h"
#include "velm/proto/rendezvous.pb.h"

namespace velm::core {

// At most this many candidates are advertised.
inline constexpr std::size_t kMaxLocalCandidates = 8;

// Local preferences by interface kind.
inline constexpr uint32_t kPreferenceVirtual = 10000;
inline constexpr uint32_t kPreferenceCellular = 30000;
inline constexpr uint32_t kPreferenceOther = 40000;
inline constexpr uint32_t kPreferenceWireless = 60000;
inline constexpr uint32_t kPreferenceWired = 65535;

// An interface address that may be a candidate: its local preference and the address with
// the socket's port.
struct RankedAddress {
  uint32_t local_preference = 0;
  net::UdpEndpoint address;

  friend bool operator==(const RankedAddress&, const RankedAddress&) = default;
};

// The local preference an interface's display name earns: virtual adapters (names containing
// vethernet, docker, virtualbox, vmware, vbox, tailscale, zerotier, wsl, utun, tun or tap, in
// any case) 10000, before wireless (wi-fi, wifi, wlan; names beginning wl) 60000, wired
// (ethernet; names beginning eth or en) 65535, cellular (cellular, rmnet, wwan; names
// beginning pdp_ip) 30000, anything else 40000.
uint32_t interface_preference(std::string_view name);

// The ranked address of one entry, or none when the address is not a usable IPv4 address
// (IPv6, 0.0.0.0, loopback, link-local 169.254/16, multicast 224/4).
std::optional<RankedAddress> interface_candidate(const InterfaceEntry& entry, uint16_t port);

// ICE priority of a host candidate (type preference 126, component 1).
uint32_t candidate_priority(uint32_t local_preference);

// The host candidates of `entries` on `port`, best first: stably sorted by preference, a run
// of neighbours with the same address kept once, at most kMaxLocalCandidates.
std::vector<proto::Candidate> rank_local_candidates(std::span<const InterfaceEntry> entries,
                                                    uint16_t port);

// rank_local_candidates over the machine's interface list, read now; empty when the list
// cannot be read. Never fails.
std::vector<proto::Candidate> gather_local_candidates(uint16_t port);

// The path kind of a session whose datagrams go to `address` (the port plays no part); no
// address stands for the relay (RelayUdp). Never Unspecified or RelayTcp.
proto::PathKind::Value address_scope(const std::optional<net::UdpEndpoint>& address);

}  // namespace velm::core
