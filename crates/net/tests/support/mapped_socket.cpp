#include "support/mapped_socket.hpp"

#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace velm::net::testing {

void MappedSocket::map_peer_address(const UdpEndpoint& a, const UdpEndpoint& b) {
  std::lock_guard lock(mutex_);
  outbound_[a] = b;
  inbound_[b] = a;
}

std::error_code MappedSocket::send_transmit(const Transmit& transmit) {
  Transmit mapped = transmit;
  {
    std::lock_guard lock(mutex_);
    if (auto it = outbound_.find(transmit.destination); it != outbound_.end()) {
      mapped.destination = it->second;
    }
  }
  return inner_->send_transmit(mapped);
}

velm::expected<std::optional<ReceiveMeta>, std::error_code> MappedSocket::try_receive(
    std::span<uint8_t> buffer) {
  auto got = inner_->try_receive(buffer);
  if (got && *got) {
    std::lock_guard lock(mutex_);
    if (auto it = inbound_.find((*got)->source); it != inbound_.end()) {
      (*got)->source = it->second;
    }
  }
  return got;
}

asio::awaitable<void> run_udp_relay(asio::ip::udp::socket& socket, UdpEndpoint target) {
  std::vector<uint8_t> buffer(65536);
  std::optional<UdpEndpoint> client;
  for (;;) {
    UdpEndpoint from;
    auto [ec, n] = co_await socket.async_receive_from(
        asio::buffer(buffer), from, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) continue;
    if (from != target) client = from;
    const UdpEndpoint to = from == target && client ? *client : target;
    auto [send_ec, sent] = co_await socket.async_send_to(
        asio::buffer(buffer.data(), n), to, asio::experimental::as_tuple(asio::use_awaitable));
    (void)send_ec;
    (void)sent;
  }
}

}  // namespace velm::net::testing
