#include "velm/proto/ip_endpoint.hpp"

#include <algorithm>

namespace velm::proto {
namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

std::optional<IpEndpoint> endpoint_from_wire(const SocketAddress& address) {
  if (address.port() > 65535) return std::nullopt;
  const auto& ip = address.ip();
  IpEndpoint endpoint;
  endpoint.port = static_cast<uint16_t>(address.port());
  if (ip.size() == 4) {
    IpEndpoint::V4 v4;
    std::copy(ip.begin(), ip.end(), v4.begin());
    endpoint.ip = v4;
  } else if (ip.size() == 16) {
    IpEndpoint::V6 v6;
    std::copy(ip.begin(), ip.end(), v6.begin());
    endpoint.ip = v6;
  } else {
    return std::nullopt;
  }
  return endpoint;
}

SocketAddress endpoint_to_wire(const IpEndpoint& endpoint) {
  SocketAddress address;
  address.set_port(endpoint.port);
  if (const auto* v6 = std::get_if<IpEndpoint::V6>(&endpoint.ip)) {
    if (std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), v6->begin())) {
      address.set_ip(std::string(v6->begin() + 12, v6->end()));
    } else {
      address.set_ip(std::string(v6->begin(), v6->end()));
    }
  } else {
    const auto& v4 = std::get<IpEndpoint::V4>(endpoint.ip);
    address.set_ip(std::string(v4.begin(), v4.end()));
  }
  return address;
}

}  // namespace velm::proto
