#include "velm/core/session/peer_alias.hpp"

#include <atomic>
#include <utility>

#include "velm/core/session/session_control_loop.hpp"

namespace velm::core {

UdpEndpoint peer_alias_address(uint32_t n) {
  const uint32_t ip = (240U << 24) | (((n >> 24) & 0xFU) << 16) | (((n >> 16) & 0xFFU) << 8) | 1U;
  const auto low = static_cast<uint16_t>(n & 0xFFFFU);
  return UdpEndpoint(asio::ip::address_v4(ip), low == 0 ? uint16_t{1} : low);
}

UdpEndpoint next_peer_alias(DemuxSocket& socket) {
  uint32_t n = socket.next_peer_number();
  if ((n & 0xFFFFU) == 0) n = socket.next_peer_number();
  return peer_alias_address(n);
}

// The mapping itself; released when its last holder lets go, unless handed over.
struct PeerAliasMapping::Lease {
  Lease(asio::any_io_executor executor_, std::shared_ptr<DemuxSocket> socket_, UdpEndpoint alias_,
        std::chrono::milliseconds delay_)
      : executor(std::move(executor_)),
        socket(std::move(socket_)),
        alias(std::move(alias_)),
        delay(delay_) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (!handed_over.load()) spawn_unmap_after_delay(executor, std::move(socket), alias, delay);
  }

  asio::any_io_executor executor;
  std::shared_ptr<DemuxSocket> socket;
  UdpEndpoint alias;
  std::chrono::milliseconds delay;
  std::atomic<bool> handed_over{false};
};

PeerAliasMapping::PeerAliasMapping(asio::any_io_executor executor,
                                   std::shared_ptr<DemuxSocket> socket, UdpEndpoint alias,
                                   const UdpEndpoint& route,
                                   std::chrono::milliseconds release_delay)
    : alias_(alias) {
  socket->map_peer_address(alias, route);
  lease_ = std::make_shared<Lease>(std::move(executor), std::move(socket), std::move(alias),
                                   release_delay);
}

UdpEndpoint PeerAliasMapping::hand_over() {
  if (lease_) lease_->handed_over = true;
  lease_.reset();
  return alias_;
}

}  // namespace velm::core
