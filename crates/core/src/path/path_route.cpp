#include "velm/core/path/path_route.hpp"

namespace velm::core {

std::string endpoint_text(const UdpEndpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

const UdpEndpoint& PathRoute::address() const {
  if (const auto* direct = std::get_if<Direct>(&route)) return direct->peer;
  return std::get<Relay>(route).relay;
}

std::string PathRoute::text() const {
  const char* name = std::holds_alternative<Direct>(route) ? "Direct(" : "Relay(";
  return name + endpoint_text(address()) + ")";
}

}  // namespace velm::core
