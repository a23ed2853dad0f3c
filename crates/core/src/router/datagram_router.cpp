#include "velm/core/router/datagram_router.hpp"

#include <array>
#include <utility>

#include "socket/keyed_hash.hpp"
#include "velm/net/async/task.hpp"
#include "velm/net/crypto/check_mac.hpp"
#include "velm/net/crypto/crypto.hpp"
#include "velm/net/quic/socket_address.hpp"
#include "velm/proto/demux.hpp"
#include "velm/proto/ip_endpoint.hpp"

namespace velm::core {

namespace {

// Checks and their answers carry the first half of the HMAC.
constexpr std::size_t kCheckMacLength = 16;

std::string key_of(std::span<const uint8_t> session_id) {
  return std::string(reinterpret_cast<const char*>(session_id.data()), session_id.size());
}

net::ByteView bytes_of(const std::string& text) {
  return net::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// A wire SocketAddress as a socket address: IPv4 for 4 bytes, IPv6 (flow information and
// scope 0) for 16; none for any other length or a port above 65535.
std::optional<UdpEndpoint> endpoint_of(const proto::SocketAddress& address) {
  const std::optional<proto::IpEndpoint> plain = proto::endpoint_from_wire(address);
  if (!plain) return std::nullopt;
  if (const auto* v4 = std::get_if<proto::IpEndpoint::V4>(&plain->ip)) {
    return UdpEndpoint(asio::ip::address_v4(*v4), plain->port);
  }
  return UdpEndpoint(asio::ip::address_v6(std::get<proto::IpEndpoint::V6>(plain->ip)), plain->port);
}

bool mac_matches(const net::Digest& expected, const std::string& received) {
  return net::constant_time_eq(net::ByteView(expected.data(), kCheckMacLength), bytes_of(received));
}

asio::awaitable<void> run_router(std::shared_ptr<DatagramRouter> router,
                                 std::shared_ptr<DemuxSocket> socket,
                                 BoundedReceiver<RouterItem> queue) {
  for (;;) {
    std::optional<RouterItem> item = co_await queue.receive();
    if (!item) co_return;
    std::optional<std::vector<uint8_t>> answer = router->dispatch(item->source, item->bytes);
    if (answer) (void)co_await socket->send_datagram_to(*answer, item->source);
  }
}

}  // namespace

std::size_t DatagramRouter::KeyHash::operator()(const std::string& key) const {
  return static_cast<std::size_t>(detail::keyed_hash(bytes_of(key)));
}

std::size_t DatagramRouter::KeyHash::operator()(uint64_t key) const {
  return static_cast<std::size_t>(detail::mix64(detail::process_hash_key() ^ key));
}

DatagramRouter::DatagramRouter(asio::any_io_executor executor) : executor_(std::move(executor)) {}

PathCheckEntry DatagramRouter::register_path_checks(std::span<const uint8_t> session_id,
                                                    std::span<const uint8_t> check_key) {
  auto [sender, receiver] = make_bounded_channel<PathEvent>(executor_, kPathEventCapacity);
  std::string key = key_of(session_id);
  uint64_t serial = 0;
  std::optional<PathChecks> replaced;
  {
    std::lock_guard lock(mutex_);
    serial = next_serial_++;
    PathChecks entry{std::vector<uint8_t>(check_key.begin(), check_key.end()), std::move(sender),
                     serial};
    if (auto it = path_checks_.find(key); it != path_checks_.end()) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(entry);
    } else {
      path_checks_.emplace(key, std::move(entry));
    }
  }
  // `replaced` (the older channel's sender) is dropped here, outside the lock.
  std::weak_ptr<DatagramRouter> weak = weak_from_this();
  return PathCheckEntry(std::move(receiver), [weak, key = std::move(key), serial] {
    auto self = weak.lock();
    if (!self) return;
    std::optional<PathChecks> removed;
    std::lock_guard lock(self->mutex_);
    if (auto it = self->path_checks_.find(key);
        it != self->path_checks_.end() && it->second.serial == serial) {
      removed.emplace(std::move(it->second));
      self->path_checks_.erase(it);
    }
  });
}

void DatagramRouter::unregister_path_checks(std::span<const uint8_t> session_id) {
  std::optional<PathChecks> removed;
  std::lock_guard lock(mutex_);
  if (auto it = path_checks_.find(key_of(session_id)); it != path_checks_.end()) {
    removed.emplace(std::move(it->second));
    path_checks_.erase(it);
  }
}

NatProbeWaiter DatagramRouter::register_nat_probe_waiter(uint32_t transaction_id,
                                                         const UdpEndpoint& target) {
  auto [sender, receiver] = net::make_oneshot<UdpEndpoint>(executor_);
  uint64_t serial = 0;
  std::optional<Waiter<UdpEndpoint>> replaced;
  {
    std::lock_guard lock(mutex_);
    serial = next_serial_++;
    Waiter<UdpEndpoint> waiter{target, std::move(sender), serial};
    if (auto it = nat_waiters_.find(transaction_id); it != nat_waiters_.end()) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(waiter);
    } else {
      nat_waiters_.emplace(transaction_id, std::move(waiter));
    }
  }
  std::weak_ptr<DatagramRouter> weak = weak_from_this();
  return NatProbeWaiter(std::move(receiver), [weak, transaction_id, serial] {
    auto self = weak.lock();
    if (!self) return;
    std::optional<Waiter<UdpEndpoint>> removed;
    std::lock_guard lock(self->mutex_);
    if (auto it = self->nat_waiters_.find(transaction_id);
        it != self->nat_waiters_.end() && it->second.serial == serial) {
      removed.emplace(std::move(it->second));
      self->nat_waiters_.erase(it);
    }
  });
}

RelayBindWaiter DatagramRouter::register_relay_bind_waiter(uint64_t nonce,
                                                           const UdpEndpoint& relay) {
  auto [sender, receiver] = net::make_oneshot<RelayBindAnswer>(executor_);
  uint64_t serial = 0;
  std::optional<Waiter<RelayBindAnswer>> replaced;
  {
    std::lock_guard lock(mutex_);
    serial = next_serial_++;
    Waiter<RelayBindAnswer> waiter{relay, std::move(sender), serial};
    if (auto it = relay_waiters_.find(nonce); it != relay_waiters_.end()) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(waiter);
    } else {
      relay_waiters_.emplace(nonce, std::move(waiter));
    }
  }
  std::weak_ptr<DatagramRouter> weak = weak_from_this();
  return RelayBindWaiter(std::move(receiver), [weak, nonce, serial] {
    auto self = weak.lock();
    if (!self) return;
    std::optional<Waiter<RelayBindAnswer>> removed;
    std::lock_guard lock(self->mutex_);
    if (auto it = self->relay_waiters_.find(nonce);
        it != self->relay_waiters_.end() && it->second.serial == serial) {
      removed.emplace(std::move(it->second));
      self->relay_waiters_.erase(it);
    }
  });
}

std::optional<std::vector<uint8_t>> DatagramRouter::dispatch(const UdpEndpoint& source,
                                                             std::span<const uint8_t> datagram) {
  auto header = proto::parse_control_header(datagram);
  if (!header) return std::nullopt;
  switch (header->kind) {
    case proto::ControlKind::Transport: {
      auto packet = proto::decode_transport_datagram(datagram);
      if (!packet) return std::nullopt;
      switch (packet->kind_case()) {
        case proto::TransportPacket::kConnectivityCheck:
          return answer_check(source, datagram.size(), packet->connectivitycheck());
        case proto::TransportPacket::kConnectivityCheckResponse:
          verify_response(source, packet->connectivitycheckresponse());
          return std::nullopt;
        case proto::TransportPacket::kNatProbeResponse:
          complete_nat_probe(source, packet->natproberesponse());
          return std::nullopt;
        case proto::TransportPacket::kNatProbe:
        case proto::TransportPacket::KIND_NOT_SET:
          return std::nullopt;
      }
      return std::nullopt;
    }
    case proto::ControlKind::Relay: {
      auto packet = proto::decode_relay_datagram(datagram);
      if (!packet) return std::nullopt;
      if (packet->kind_case() == proto::RelayPacket::kRelayBindResult) {
        complete_relay_bind(source, packet->relaybindresult());
      }
      // RelayBind, RelayPing, RelayPong and an empty packet: this device waits for none.
      return std::nullopt;
    }
  }
  __builtin_unreachable();
}

std::optional<std::vector<uint8_t>> DatagramRouter::answer_check(
    const UdpEndpoint& source, std::size_t datagram_size, const proto::ConnectivityCheck& check) {
  std::vector<uint8_t> check_key;
  {
    std::lock_guard lock(mutex_);
    auto it = path_checks_.find(check.session_id());
    if (it == path_checks_.end()) return std::nullopt;
    check_key = it->second.check_key;
  }
  const int32_t role_number = static_cast<int32_t>(check.sender_role());
  const auto role = static_cast<uint8_t>(role_number >= 0 && role_number <= 255 ? role_number : 0);
  const net::Digest expected = net::check_request_mac(check_key, bytes_of(check.session_id()), role,
                                                      check.transaction_id(), check.sent_us());
  if (!mac_matches(expected, check.mac())) return std::nullopt;

  const proto::SocketAddress observed = net::ip_to_bytes(source);
  const net::Digest response_mac = net::check_response_mac(
      check_key, bytes_of(check.session_id()), check.transaction_id(), check.sent_us(),
      bytes_of(observed.ip()), static_cast<uint16_t>(observed.port()));

  proto::TransportPacket packet;
  proto::ConnectivityCheckResponse& response = *packet.mutable_connectivitycheckresponse();
  response.set_session_id(check.session_id());
  response.set_mac(response_mac.data(), kCheckMacLength);
  response.set_echoed_sent_us(check.sent_us());
  *response.mutable_observed_address() = observed;
  response.set_transaction_id(check.transaction_id());

  std::vector<uint8_t> out(proto::kTransportDatagramBufferSize, 0);
  auto written = proto::encode_transport_datagram(packet, out);
  if (!written) return std::nullopt;
  // An answer is never larger than its check, so checks cannot amplify traffic towards a
  // forged source.
  if (*written > datagram_size) return std::nullopt;
  out.resize(*written);
  return out;
}

void DatagramRouter::verify_response(const UdpEndpoint& source,
                                     const proto::ConnectivityCheckResponse& response) {
  std::vector<uint8_t> check_key;
  std::optional<BoundedSender<PathEvent>> events;
  {
    std::lock_guard lock(mutex_);
    auto it = path_checks_.find(response.session_id());
    if (it == path_checks_.end()) return;
    check_key = it->second.check_key;
    events.emplace(it->second.events);
  }
  if (!response.has_observed_address()) return;
  const proto::SocketAddress& observed = response.observed_address();
  const uint16_t port = observed.port() <= 65535 ? static_cast<uint16_t>(observed.port()) : 0;
  const net::Digest expected =
      net::check_response_mac(check_key, bytes_of(response.session_id()), response.transaction_id(),
                              response.echoed_sent_us(), bytes_of(observed.ip()), port);
  if (!mac_matches(expected, response.mac())) return;
  // A full or closed channel drops the event: a slow path attempt never stalls the router.
  (void)events->try_send(PathEvent{source, endpoint_of(observed), response.echoed_sent_us(),
                                   response.transaction_id()});
}

void DatagramRouter::complete_nat_probe(const UdpEndpoint& source,
                                        const proto::NatProbeResponse& answer) {
  std::optional<Waiter<UdpEndpoint>> waiter;
  {
    std::lock_guard lock(mutex_);
    auto it = nat_waiters_.find(answer.transaction_id());
    // Only the probe target may answer; anyone else's datagram leaves the waiter in place.
    if (it == nat_waiters_.end() || !EndpointEqual{}(it->second.expected_from, source)) return;
    waiter.emplace(std::move(it->second));
    nat_waiters_.erase(it);
  }
  std::optional<UdpEndpoint> observed;
  if (answer.has_observed_address()) observed = endpoint_of(answer.observed_address());
  // Without a usable address the waiter's sender is dropped: its receiver sees it closed.
  if (observed) waiter->sender.send(*observed);
}

void DatagramRouter::complete_relay_bind(const UdpEndpoint& source,
                                         const proto::RelayBindResult& answer) {
  std::optional<Waiter<RelayBindAnswer>> waiter;
  {
    std::lock_guard lock(mutex_);
    auto it = relay_waiters_.find(answer.nonce());
    if (it == relay_waiters_.end() || !EndpointEqual{}(it->second.expected_from, source)) return;
    waiter.emplace(std::move(it->second));
    relay_waiters_.erase(it);
  }
  waiter->sender.send(RelayBindAnswer{answer.nonce(), static_cast<int32_t>(answer.status())});
}

std::size_t DatagramRouter::path_check_count() const {
  std::lock_guard lock(mutex_);
  return path_checks_.size();
}

std::size_t DatagramRouter::nat_probe_waiter_count() const {
  std::lock_guard lock(mutex_);
  return nat_waiters_.size();
}

std::size_t DatagramRouter::relay_bind_waiter_count() const {
  std::lock_guard lock(mutex_);
  return relay_waiters_.size();
}

std::shared_ptr<DatagramRouter> spawn_router(const asio::any_io_executor& executor,
                                             std::shared_ptr<DemuxSocket> socket,
                                             BoundedReceiver<RouterItem> queue) {
  auto router = std::make_shared<DatagramRouter>(executor);
  (void)net::spawn_task(executor, run_router(router, std::move(socket), std::move(queue)));
  return router;
}

}  // namespace velm::core
