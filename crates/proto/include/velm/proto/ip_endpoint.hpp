// IpEndpoint: an IP address and UDP port as plain bytes, and its conversion to and from the
// wire record SocketAddress.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "velm/proto/common.pb.h"

namespace velm::proto {

struct IpEndpoint {
  using V4 = std::array<uint8_t, 4>;
  using V6 = std::array<uint8_t, 16>;

  std::variant<V4, V6> ip;  // network order
  uint16_t port = 0;

  friend bool operator==(const IpEndpoint&, const IpEndpoint&) = default;
};

// The endpoint a SocketAddress names, or none when `ip` is not 4 or 16 bytes long or `port`
// is above 65535: such an address counts as absent.
std::optional<IpEndpoint> endpoint_from_wire(const SocketAddress& address);

// The wire form; an IPv4-mapped IPv6 address (::ffff:a.b.c.d) is written as its 4 bytes.
SocketAddress endpoint_to_wire(const IpEndpoint& endpoint);

}  // namespace velm::proto
