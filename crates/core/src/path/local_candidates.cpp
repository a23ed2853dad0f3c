#include "velm/core/path/local_candidates.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "velm/net/quic/socket_address.hpp"

namespace velm::core {

namespace {

// Virtual adapters first: "vEthernet (WSL)" is virtual although it contains "ethernet".
constexpr std::array<std::string_view, 11> kVirtualFragments = {
    "vethernet", "docker", "virtualbox", "vmware", "vbox", "tailscale",
    "zerotier",  "wsl",    "utun",       "tun",    "tap"};

// Only ASCII letters change, so a UTF-8 name stays valid.
std::string ascii_lower(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains_any(std::string_view name, std::initializer_list<std::string_view> fragments) {
  return std::any_of(fragments.begin(), fragments.end(),
                     [&](std::string_view f) { return name.find(f) != std::string_view::npos; });
}

}  // namespace

uint32_t interface_preference(std::string_view display_name) {
  const std::string lowered = ascii_lower(display_name);
  const std::string_view name = lowered;
  for (std::string_view fragment : kVirtualFragments) {
    if (name.find(fragment) != std::string_view::npos) return kPreferenceVirtual;
  }
  if (contains_any(name, {"wi-fi", "wifi", "wlan"}) || name.starts_with("wl")) {
    return kPreferenceWireless;
  }
  if (name.find("ethernet") != std::string_view::npos || name.starts_with("eth") ||
      name.starts_with("en")) {
    return kPreferenceWired;
  }
  if (contains_any(name, {"cellular", "rmnet", "wwan"}) || name.starts_with("pdp_ip")) {
    return kPreferenceCellular;
  }
  return kPreferenceOther;
}

std::optional<RankedAddress> interface_candidate(const InterfaceEntry& entry, uint16_t port) {
  if (!entry.address.is_v4()) return std::nullopt;
  const uint32_t ip = entry.address.to_v4().to_uint();
  const uint32_t first = ip >> 24;
  if (ip == 0 || first == 127 || (ip >> 16) == 0xA9FE || (first >= 224 && first <= 239)) {
    return std::nullopt;
  }
  return RankedAddress{interface_preference(entry.name), net::UdpEndpoint(entry.address, port)};
}

uint32_t candidate_priority(uint32_t local_preference) {
  // RFC 8445: 2^24 * type preference + 2^8 * local preference + (256 - component ID).
  return (126U << 24) + (local_preference << 8) + 255U;
}

std::vector<proto::Candidate> rank_local_candidates(std::span<const InterfaceEntry> entries,
                                                    uint16_t port) {
  std::vector<RankedAddress> ranked;
  for (const InterfaceEntry& entry : entries) {
    if (auto candidate = interface_candidate(entry, port)) ranked.push_back(*candidate);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.local_preference > b.local_preference;
  });
  ranked.erase(std::unique(ranked.begin(), ranked.end(),
                           [](const auto& a, const auto& b) { return a.address == b.address; }),
               ranked.end());
  if (ranked.size() > kMaxLocalCandidates) ranked.resize(kMaxLocalCandidates);

  std::vector<proto::Candidate> candidates;
  candidates.reserve(ranked.size());
  for (const RankedAddress& r : ranked) {
    proto::Candidate& c = candidates.emplace_back();
    c.set_kind(proto::CandidateKind::Host);
    *c.mutable_address() = net::ip_to_bytes(r.address);
    c.set_priority(candidate_priority(r.local_preference));
  }
  return candidates;
}

std::vector<proto::Candidate> gather_local_candidates(uint16_t port) {
  const auto entries = list_interfaces();
  if (!entries) return {};
  return rank_local_candidates(*entries, port);
}

proto::PathKind::Value address_scope(const std::optional<net::UdpEndpoint>& address) {
  if (!address) return proto::PathKind::RelayUdp;
  const asio::ip::address ip = address->address();
  if (ip.is_v4()) {
    const uint32_t v = ip.to_v4().to_uint();
    const bool lan = (v >> 24) == 10 || (v >> 24) == 127 || (v >> 16) == 0xA9FE ||
                     (v >> 20) == 0xAC1 || (v >> 16) == 0xC0A8;
    return lan ? proto::PathKind::DirectLan : proto::PathKind::DirectPunched;
  }
  const auto bytes = ip.to_v6().to_bytes();
  if ((bytes[0] & 0xFE) == 0xFC || ip.to_v6().is_loopback()) return proto::PathKind::DirectLan;
  return proto::PathKind::DirectIpv6;
}

}  // namespace velm::core
