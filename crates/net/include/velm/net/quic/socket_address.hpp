// Socket addresses in their wire form.
#pragma once

#include <asio/ip/udp.hpp>

#include "velm/proto/common.pb.h"

namespace velm::net {

// The wire SocketAddress of `endpoint`: 4 address bytes for IPv4 and for IPv4-mapped IPv6
// (::ffff:a.b.c.d), all 16 bytes for every other IPv6 address (IPv4-compatible and the
// unspecified address included); the port unchanged.
proto::SocketAddress ip_to_bytes(const asio::ip::udp::endpoint& endpoint);

}  // namespace velm::net
