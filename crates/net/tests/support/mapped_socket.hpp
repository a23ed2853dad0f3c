// Test stand-ins for the shared socket's address maps and for a UDP relay.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "velm/net/quic/udp_transport.hpp"

namespace velm::net::testing {

// A PacketSocket that translates addresses like the core's shared socket: datagrams to a
// mapped peer address leave for its real address, and datagrams from a real address arrive
// as from the peer address QUIC knows.
class MappedSocket final : public PacketSocket {
 public:
  explicit MappedSocket(std::shared_ptr<UdpPacketSocket> inner) : inner_(std::move(inner)) {}

  // Outbound a -> b and inbound b -> a, replacing earlier entries of the same keys.
  void map_peer_address(const UdpEndpoint& a, const UdpEndpoint& b);

  std::error_code send_transmit(const Transmit& transmit) override;
  velm::expected<std::optional<ReceiveMeta>, std::error_code> try_receive(
      std::span<uint8_t> buffer) override;
  asio::awaitable<std::error_code> wait_readable() override { return inner_->wait_readable(); }
  asio::awaitable<std::error_code> wait_writable() override { return inner_->wait_writable(); }
  velm::expected<UdpEndpoint, std::error_code> local_address() const override {
    return inner_->local_address();
  }

 private:
  std::shared_ptr<UdpPacketSocket> inner_;
  std::mutex mutex_;
  std::map<UdpEndpoint, UdpEndpoint> outbound_;  // guarded by mutex_
  std::map<UdpEndpoint, UdpEndpoint> inbound_;   // guarded by mutex_
};

// Forwards datagrams between one client and `target`: what comes from `target` goes to the
// last other sender, everything else to `target`. Runs until its socket closes.
asio::awaitable<void> run_udp_relay(asio::ip::udp::socket& socket, UdpEndpoint target);

}  // namespace velm::net::testing
