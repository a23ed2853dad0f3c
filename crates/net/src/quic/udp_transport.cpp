#include "velm/net/quic/udp_transport.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace velm::net {

namespace {

constexpr int kSocketBufferSize = 4 << 20;

}  // namespace

velm::expected<std::shared_ptr<UdpPacketSocket>, std::error_code> UdpPacketSocket::bind(
    const asio::any_io_executor& executor, const UdpEndpoint& local) {
  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return velm::unexpected(ec);
  // Bursts of a fast sender outrun the default buffers; the kernel caps what it grants.
  std::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferSize), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferSize), ignored);
  return std::make_shared<UdpPacketSocket>(std::move(socket));
}

std::error_code UdpPacketSocket::send_transmit(const Transmit& transmit) {
  const size_t segment =
      std::max<size_t>(transmit.segment_size.value_or(transmit.contents.size()), 1);
  for (size_t offset = 0; offset < transmit.contents.size(); offset += segment) {
    const auto piece =
        transmit.contents.subspan(offset, std::min(segment, transmit.contents.size() - offset));
    std::error_code ec;
    socket_.send_to(asio::buffer(piece.data(), piece.size()), transmit.destination, 0, ec);
    if (ec) return ec;
  }
  return {};
}

velm::expected<std::optional<ReceiveMeta>, std::error_code> UdpPacketSocket::try_receive(
    std::span<uint8_t> buffer) {
  for (;;) {
    UdpEndpoint from;
    std::error_code ec;
    const size_t n = socket_.receive_from(asio::buffer(buffer.data(), buffer.size()), from, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      return std::optional<ReceiveMeta>();
    }
    // ICMP errors of earlier sends surface here; they say nothing about this socket.
    if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
        ec == asio::error::interrupted) {
      continue;
    }
    if (ec) return velm::unexpected(ec);
    return std::optional<ReceiveMeta>(ReceiveMeta{from, n});
  }
}

asio::awaitable<std::error_code> wait_socket_ready(asio::ip::udp::socket& socket,
                                                   asio::ip::udp::socket::wait_type wait) {
  auto [ec] = co_await socket.async_wait(wait, asio::experimental::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<std::error_code> UdpPacketSocket::wait_readable() {
  co_return co_await wait_socket_ready(socket_, asio::ip::udp::socket::wait_read);
}

asio::awaitable<std::error_code> UdpPacketSocket::wait_writable() {
  co_return co_await wait_socket_ready(socket_, asio::ip::udp::socket::wait_write);
}

velm::expected<UdpEndpoint, std::error_code> UdpPacketSocket::local_address() const {
  std::error_code ec;
  auto local = socket_.local_endpoint(ec);
  if (ec) return velm::unexpected(ec);
  return local;
}

std::error_code UdpPacketSocket::send_raw(std::span<const uint8_t> bytes, const UdpEndpoint& to) {
  std::error_code ec;
  socket_.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
  return ec;
}

void UdpPacketSocket::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace velm::net
