#include "velm/net/quic/socket_address.hpp"

#include "velm/proto/ip_endpoint.hpp"

namespace velm::net {

proto::SocketAddress ip_to_bytes(const asio::ip::udp::endpoint& endpoint) {
  proto::IpEndpoint plain;
  const asio::ip::address address = endpoint.address();
  if (address.is_v4()) {
    plain.ip = address.to_v4().to_bytes();
  } else {
    plain.ip = address.to_v6().to_bytes();
  }
  plain.port = endpoint.port();
  return proto::endpoint_to_wire(plain);
}

}  // namespace velm::net
