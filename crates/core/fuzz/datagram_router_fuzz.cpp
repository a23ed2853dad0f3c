// Any datagram from any source, as the router receives it: dropped or answered, never a
// crash, and never an answer larger than the datagram.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/io_context.hpp>

#include "velm/core/router/datagram_router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velm::core::UdpEndpoint;
  static asio::io_context context;
  static const std::vector<uint8_t> session(16, 0xA5);
  static const std::vector<uint8_t> key(32, 0x3C);
  const UdpEndpoint sources[] = {
      UdpEndpoint(asio::ip::make_address_v4("198.51.100.1"), 7701),
      UdpEndpoint(asio::ip::make_address_v4("203.0.113.9"), 3478),
      UdpEndpoint(asio::ip::make_address_v6("2001:db8::1"), 5000),
  };
  if (size == 0) return 0;
  const UdpEndpoint& source = sources[data[0] % 3];
  const std::span<const uint8_t> datagram(data + 1, size - 1);

  {
    auto router = std::make_shared<velm::core::DatagramRouter>(context.get_executor());
    auto checks = router->register_path_checks(session, key);
    auto nat = router->register_nat_probe_waiter(0, sources[0]);
    auto relay = router->register_relay_bind_waiter(0, sources[1]);
    auto answer = router->dispatch(source, datagram);
    if (answer && answer->size() > datagram.size()) __builtin_trap();
  }
  // Deliveries to the waiters are posted; run them so they neither pile up across inputs
  // nor go unexercised.
  context.restart();
  context.poll();
  return 0;
}
