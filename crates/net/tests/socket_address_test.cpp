#include "velm/net/quic/socket_address.hpp"

#include <gtest/gtest.h>

#include "support/bytes.hpp"

namespace velm::net {
namespace {

TEST(IpToBytes, MappedIpv4ShrinksOtherIpv6Stays) {
  struct Case {
    const char* address;
    std::uint16_t port;
    const char* ip_hex;
  };
  const Case cases[] = {
      {"192.0.2.1", 7700, "c0000201"},
      {"::ffff:192.0.2.1", 1, "c0000201"},
      {"::192.0.2.1", 65535, "000000000000000000000000c0000201"},
      {"2001:db8::1", 0, "20010db8000000000000000000000001"},
      {"::", 443, "00000000000000000000000000000000"},
      {"0.0.0.0", 9, "00000000"},
  };
  for (const Case& c : cases) {
    const asio::ip::udp::endpoint endpoint(asio::ip::make_address(c.address), c.port);
    const proto::SocketAddress wire = ip_to_bytes(endpoint);
    EXPECT_EQ(testing::to_hex(std::span(reinterpret_cast<const std::uint8_t*>(wire.ip().data()),
                                        wire.ip().size())),
              c.ip_hex)
        << c.address;
    EXPECT_EQ(wire.port(), c.port) << c.address;
  }
}

}  // namespace
}  // namespace velm::net
