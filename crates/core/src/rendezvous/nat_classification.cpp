#include "velm/core/rendezvous/nat_classification.hpp"
#include "velm/base/log.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <variant>

#include "velm/core/path/interface_list.hpp"
#include "velm/net/async/sleep.hpp"
#include "velm/net/async/task.hpp"
#include "velm/net/crypto/crypto.hpp"
#include "velm/proto/demux.hpp"
#include "velm/proto/ip_endpoint.hpp"

namespace velm::core {

namespace {

// A wire address as a socket address (IPv6 with flow information and scope 0); none when its
// IP is neither 4 nor 16 bytes or its port exceeds 65535.
std::optional<UdpEndpoint> endpoint_of(const proto::SocketAddress& address) {
  const std::optional<proto::IpEndpoint> plain = proto::endpoint_from_wire(address);
  if (!plain) return std::nullopt;
  if (const auto* v4 = std::get_if<proto::IpEndpoint::V4>(&plain->ip)) {
    return UdpEndpoint(asio::ip::address_v4(*v4), plain->port);
  }
  return UdpEndpoint(asio::ip::address_v6(std::get<proto::IpEndpoint::V6>(plain->ip)), plain->port);
}

bool all_zero(const std::string& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// Where probes go: the target's own IP when it names one, else the server's IP; always the
// target's port.
UdpEndpoint probe_destination(const proto::SocketAddress& target, const UdpEndpoint& server) {
  const auto port = static_cast<uint16_t>(target.port());
  const std::string& ip = target.ip();
  if (ip.size() == 4 && !all_zero(ip)) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), ip.data(), bytes.size());
    return UdpEndpoint(asio::ip::address_v4(bytes), port);
  }
  if (ip.size() == 16 && !all_zero(ip)) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), ip.data(), bytes.size());
    return UdpEndpoint(asio::ip::address_v6(bytes), port);
  }
  return UdpEndpoint(server.address(), port);
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6().is_loopback();
}

// The verdict before it is stored: Unspecified whenever an input is missing or no probe was
// answered.
asio::awaitable<proto::NatMapping::Value> probe_and_classify(
    const NatContext& context, const UdpEndpoint& server, const proto::RegisterAccepted& accepted) {
  if (!accepted.has_nat_probe() || !accepted.has_observed_address()) {
    co_return proto::NatMapping::Unspecified;
  }
  const std::optional<UdpEndpoint> registered = endpoint_of(accepted.observed_address());
  if (!registered) co_return proto::NatMapping::Unspecified;
  const proto::NatProbeTarget& target = accepted.nat_probe();
  if (!target.has_address() || target.address().port() == 0 || target.address().port() > 65535) {
    co_return proto::NatMapping::Unspecified;
  }
  const UdpEndpoint destination = probe_destination(target.address(), server);

  std::optional<UdpEndpoint> answered;
  for (int attempt = 0; attempt < context.timings.probe_attempts && !answered; ++attempt) {
    std::array<uint8_t, 4> id_bytes{};
    if (!net::fill_random(id_bytes)) co_return proto::NatMapping::Unspecified;
    uint32_t transaction_id = 0;
    std::memcpy(&transaction_id, id_bytes.data(), sizeof transaction_id);

    // Registered before the probe leaves, so even an instant answer finds it; removed on
    // every way out of this pass.
    NatProbeWaiter waiter = context.router->register_nat_probe_waiter(transaction_id, destination);

    proto::TransportPacket packet;
    proto::NatProbe& probe = *packet.mutable_natprobe();
    probe.set_token(target.token());
    probe.set_transaction_id(transaction_id);
    std::array<uint8_t, proto::kTransportDatagramBufferSize> buffer{};
    const auto length = proto::encode_transport_datagram(packet, buffer);
    if (!length) co_return proto::NatMapping::Unspecified;

    const auto sent = co_await context.socket->send_datagram_to(
        std::span<const uint8_t>(buffer.data(), *length), destination);
    if (!sent) continue;

    auto outcome =
        co_await net::with_timeout(waiter.receiver().receive(), context.timings.answer_time);
    if (outcome) answered = *outcome;
    // A time-out, or a waiter closed over a malformed answer: next attempt at once.
  }
  if (!answered) co_return proto::NatMapping::Unspecified;

  uint16_t local_port = 0;
  if (auto local = context.socket->demux_local_addr()) local_port = local->port();
  std::vector<asio::ip::address> interfaces;
  if (context.interface_addresses) {
    if (auto listed = context.interface_addresses()) interfaces = std::move(*listed);
  }
  co_return classify_probe_answer(*answered, *registered, local_port, interfaces);
}

}  // namespace

uint64_t NatMappingSlot::begin_classification() {
  std::lock_guard lock(mutex_);
  return next_ticket_++;
}

bool NatMappingSlot::store(uint64_t ticket, proto::NatMapping::Value mapping) {
  std::lock_guard lock(mutex_);
  if (ticket < stored_ticket_) return false;
  stored_ticket_ = ticket;
  value_ = mapping;
  return true;
}

proto::NatMapping::Value NatMappingSlot::load() const {
  std::lock_guard lock(mutex_);
  return value_;
}

std::optional<std::vector<asio::ip::address>> machine_interface_addresses() {
  auto entries = list_interfaces();
  if (!entries) return std::nullopt;
  std::vector<asio::ip::address> addresses;
  addresses.reserve(entries->size());
  for (const InterfaceEntry& entry : *entries) addresses.push_back(entry.address);
  return addresses;
}

proto::NatMapping::Value classify_probe_answer(const UdpEndpoint& answered,
                                               const UdpEndpoint& registered, uint16_t local_port,
                                               const std::vector<asio::ip::address>& interfaces) {
  if (!EndpointEqual{}(answered, registered)) return proto::NatMapping::EndpointDependent;
  const asio::ip::address ip = registered.address();
  // Compared as plain addresses of the same family: an interface's IPv6 scope does not count.
  const bool on_interface = std::any_of(interfaces.begin(), interfaces.end(), [&](const auto& a) {
    if (a.is_v4() != ip.is_v4()) return false;
    if (a.is_v4()) return a.to_v4() == ip.to_v4();
    return a.to_v6().to_bytes() == ip.to_v6().to_bytes();
  });
  if (answered.port() == local_port && (on_interface || is_loopback(answered.address()))) {
    return proto::NatMapping::None;
  }
  return proto::NatMapping::EndpointIndependent;
}

asio::awaitable<proto::NatMapping::Value> classify_nat_mapping(NatContext context, uint64_t ticket,
                                                               UdpEndpoint server,
                                                               proto::RegisterAccepted accepted) {
  const proto::NatMapping::Value result = co_await probe_and_classify(context, server, accepted);
  context.slot->store(ticket, result);
  constexpr ModuleLog<"velm_core::rendezvous"> log;
  log->debug("NAT mapping classified mapping={}", proto::NatMapping::Value_Name(result));
  co_return result;
}

void start_nat_classification(const asio::any_io_executor& executor, NatContext context,
                              UdpEndpoint server, proto::RegisterAccepted accepted) {
  const uint64_t ticket = context.slot->begin_classification();
  auto task = [](NatContext c, uint64_t t, UdpEndpoint s,
                 proto::RegisterAccepted a) -> asio::awaitable<void> {
    (void)co_await classify_nat_mapping(std::move(c), t, std::move(s), std::move(a));
  };
  (void)net::spawn_task(executor,
                        task(std::move(context), ticket, std::move(server), std::move(accepted)));
}

}  // namespace velm::core
