#include "velm/core/socket/demux_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>

#include <netinet/in.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "socket/keyed_hash.hpp"
#include "velm/proto/demux.hpp"

namespace velm::core {

namespace {

// Receive errors that say nothing about this socket's health: ICMP answers to earlier sends
// and passing shortages of the kernel.
bool is_transient_receive_error(const std::error_code& ec) {
  if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
      ec == asio::error::interrupted || ec == asio::error::host_unreachable ||
      ec == asio::error::network_unreachable || ec == asio::error::no_buffer_space ||
      ec == asio::error::no_memory) {
    return true;
  }
  return ec.category() == std::system_category() &&
         (ec.value() == EHOSTUNREACH || ec.value() == ENETUNREACH || ec.value() == ENOBUFS ||
          ec.value() == ENOMEM);
}

}  // namespace

std::size_t EndpointHash::operator()(const UdpEndpoint& endpoint) const {
  const asio::ip::address address = endpoint.address();
  uint64_t h = 0;
  if (address.is_v4()) {
    h = detail::keyed_hash(address.to_v4().to_bytes());
  } else {
    h = detail::keyed_hash(address.to_v6().to_bytes()) ^ address.to_v6().scope_id();
  }
  return static_cast<std::size_t>(detail::mix64(h ^ endpoint.port()));
}

bool EndpointEqual::operator()(const UdpEndpoint& a, const UdpEndpoint& b) const {
  if (a.protocol() != b.protocol() || a.port() != b.port() || a.address() != b.address()) {
    return false;
  }
  if (a.address().is_v6()) {
    // asio's comparison leaves out the flow information.
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(a.data());
    const auto* sb = reinterpret_cast<const sockaddr_in6*>(b.data());
    return sa->sin6_flowinfo == sb->sin6_flowinfo && sa->sin6_scope_id == sb->sin6_scope_id;
  }
  return true;
}

UdpEndpoint placeholder_peer_address(uint32_t n) {
  const uint32_t ip = 0xF0000000U | (n & 0x0FFFFFFFU);
  const auto port = static_cast<uint16_t>(1 + (n >> 28));
  return UdpEndpoint(asio::ip::address_v4(ip), port);
}

bool is_placeholder_address(const UdpEndpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  return address.is_v4() && (address.to_v4().to_uint() & 0xF0000000U) == 0xF0000000U;
}

velm::expected<BoundDemuxSocket, std::error_code> bind_demux_socket(
    const asio::any_io_executor& executor, const UdpEndpoint& address) {
  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  socket.open(address.protocol(), ec);
  if (!ec) socket.bind(address, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return velm::unexpected(ec);  // the socket closes with its destructor
  auto [sender, receiver] = make_bounded_channel<RouterItem>(executor, kRouterQueueCapacity);
  auto shared = std::make_shared<DemuxSocket>(std::move(socket), std::move(sender));
  return BoundDemuxSocket{std::move(shared), std::move(receiver)};
}

DemuxSocket::DemuxSocket(asio::ip::udp::socket socket, BoundedSender<RouterItem> router)
    : socket_(std::move(socket)), router_(std::move(router)) {}

DemuxSocket::~DemuxSocket() { router_.close(); }

std::error_code DemuxSocket::send_transmit(const net::Transmit& transmit) {
  UdpEndpoint destination = transmit.destination;
  {
    std::shared_lock lock(maps_mutex_);
    if (!outbound_.empty()) {
      if (auto it = outbound_.find(destination); it != outbound_.end()) destination = it->second;
    }
  }
  // An alias whose mapping is gone (a connection outliving its session's release) names no
  // real peer; it is lost here, as on an unreachable network, never sent out as it stands.
  if (is_placeholder_address(destination)) return asio::error::host_unreachable;
  const size_t segment =
      std::max<size_t>(transmit.segment_size.value_or(transmit.contents.size()), 1);
  for (size_t offset = 0; offset < transmit.contents.size(); offset += segment) {
    const auto piece =
        transmit.contents.subspan(offset, std::min(segment, transmit.contents.size() - offset));
    std::error_code ec;
    socket_.send_to(asio::buffer(piece.data(), piece.size()), destination, 0, ec);
    if (ec == asio::error::try_again) ec = asio::error::would_block;
    if (ec) return ec;
  }
  return {};
}

velm::expected<std::optional<net::ReceiveMeta>, std::error_code> DemuxSocket::try_receive(
    std::span<uint8_t> buffer) {
  if (buffer.empty()) return std::optional<net::ReceiveMeta>();
  for (;;) {
    UdpEndpoint from;
    std::error_code ec;
    const size_t n = socket_.receive_from(asio::buffer(buffer.data(), buffer.size()), from, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      return std::optional<net::ReceiveMeta>();
    }
    if (ec && is_transient_receive_error(ec)) continue;
    if (ec) return velm::unexpected(ec);

    const std::span<const uint8_t> datagram(buffer.data(), n);
    switch (proto::classify_datagram(datagram)) {
      case proto::DatagramClass::Other:
        continue;
      case proto::DatagramClass::Control:
        // A full queue or a gone router drops it; QUIC traffic goes on regardless.
        (void)router_.try_send(
            RouterItem{from, std::vector<uint8_t>(datagram.begin(), datagram.end())});
        continue;
      case proto::DatagramClass::Quic:
        return std::optional<net::ReceiveMeta>(net::ReceiveMeta{from, n});
    }
    __builtin_unreachable();
  }
}

asio::awaitable<std::error_code> DemuxSocket::wait_readable() {
  co_return co_await net::wait_socket_ready(socket_, asio::ip::udp::socket::wait_read);
}

asio::awaitable<std::error_code> DemuxSocket::wait_writable() {
  co_return co_await net::wait_socket_ready(socket_, asio::ip::udp::socket::wait_write);
}

velm::expected<UdpEndpoint, std::error_code> DemuxSocket::local_address() const {
  return demux_local_addr();
}

velm::expected<UdpEndpoint, std::error_code> DemuxSocket::demux_local_addr() const {
  std::error_code ec;
  auto local = socket_.local_endpoint(ec);
  if (ec) return velm::unexpected(ec);
  return local;
}

void DemuxSocket::map_peer_address(const UdpEndpoint& a, const UdpEndpoint& b) {
  std::unique_lock lock(maps_mutex_);
  outbound_.insert_or_assign(a, b);
  inbound_.insert_or_assign(b, a);
}

void DemuxSocket::unmap_peer_address(const UdpEndpoint& a) {
  std::unique_lock lock(maps_mutex_);
  outbound_.erase(a);
  const EndpointEqual equal;
  std::erase_if(inbound_, [&](const auto& entry) { return equal(entry.second, a); });
}

UdpEndpoint DemuxSocket::inbound_for_connection(const UdpEndpoint& source,
                                                const UdpEndpoint& connection_peer) const {
  const EndpointEqual equal;
  std::shared_lock lock(maps_mutex_);
  if (!outbound_.empty()) {
    if (auto it = outbound_.find(connection_peer);
        it != outbound_.end() && equal(it->second, source)) {
      return connection_peer;
    }
  }
  if (!inbound_.empty()) {
    if (auto it = inbound_.find(source);
        it != inbound_.end() && equal(it->second, connection_peer)) {
      return connection_peer;
    }
  }
  return source;
}

asio::awaitable<velm::expected<std::size_t, std::error_code>> DemuxSocket::send_datagram_to(
    std::span<const uint8_t> bytes, UdpEndpoint to) {
  // asio tries the send at once and, when the socket would block, waits for write readiness
  // and tries again.
  auto [ec, sent] =
      co_await socket_.async_send_to(asio::buffer(bytes.data(), bytes.size()), to,
                                     asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return velm::unexpected(ec);
  co_return sent;
}

uint32_t DemuxSocket::next_peer_number() { return next_peer_number_.fetch_add(1); }

UdpEndpoint DemuxSocket::next_peer_address() {
  return placeholder_peer_address(next_peer_number());
}

std::string DemuxSocket::debug_text() const {
  std::ostringstream out;
  out << "DemuxSocket {";
  if (auto local = demux_local_addr()) out << " local: " << *local << ' ';
  out << '}';
  return out.str();
}

void DemuxSocket::close() {
  std::error_code ignored;
  socket_.close(ignored);
  router_.close();
}

AddressMap DemuxSocket::outbound_snapshot() const {
  std::shared_lock lock(maps_mutex_);
  return outbound_;
}

AddressMap DemuxSocket::inbound_snapshot() const {
  std::shared_lock lock(maps_mutex_);
  return inbound_;
}

}  // namespace velm::core
