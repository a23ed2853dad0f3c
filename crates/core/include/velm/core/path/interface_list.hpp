// The machine's network-interface list: every unicast address of every adapter, with the
// adapter's display name. One platform backend defines list_interfaces.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

namespace velm::core {

// One address of one adapter; an adapter with several addresses gives several entries.
struct InterfaceEntry {
  std::string name;  // display name, UTF-8 (Linux: the interface name, such as "eth0")
  asio::ip::address address;

  friend bool operator==(const InterfaceEntry&, const InterfaceEntry&) = default;
};

// Read afresh on every call, in the system's order; the adapter's operational state is not
// consulted. nullopt when the list cannot be read.
std::optional<std::vector<InterfaceEntry>> list_interfaces();

}  // namespace velm::core
