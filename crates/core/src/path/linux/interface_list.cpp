// The interface list from getifaddrs(3).
#include "velm/core/path/interface_list.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <array>
#include <cstring>

#include "velm/base/c_handle.hpp"

namespace velm::core {

namespace {

using IfaddrsList = CHandle<ifaddrs, freeifaddrs>;

}  // namespace

std::optional<std::vector<InterfaceEntry>> list_interfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return std::nullopt;
  const IfaddrsList list(raw);
  std::vector<InterfaceEntry> entries;
  for (const ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::array<unsigned char, 4> bytes;
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      entries.push_back({it->ifa_name, asio::ip::address_v4(bytes)});
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::array<unsigned char, 16> bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      entries.push_back({it->ifa_name, asio::ip::address_v6(bytes, in6->sin6_scope_id)});
    }
  }
  return entries;
}

}  // namespace velm::core
