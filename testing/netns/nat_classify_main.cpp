// velm-nat-classify: classifies the NAT in front of this machine the way the core does after a
// registration, against a NAT-probe responder that listens on the service's address and on
// the second address it offers for probes. Prints the verdict's name on stdout.
//
// usage: velm-nat-classify --service ADDRESS:PORT --probe ADDRESS:PORT [--token TOKEN]
//
// The core's shared socket is bound to the unspecified address on a system-chosen port. A
// probe to the service address stands in for the registration: its answer is the address the
// service saw, which a registration from the same socket would report as its observed address.
// Exits 0 with a verdict, 1 when the service address did not answer, 2 on bad arguments.
#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "velm/core/rendezvous/nat_classification.hpp"
#include "velm/core/router/datagram_router.hpp"
#include "velm/core/socket/demux_socket.hpp"
#include "velm/net/async/select.hpp"
#include "velm/net/async/sleep.hpp"
#include "velm/net/async/task.hpp"
#include "velm/net/crypto/crypto.hpp"
#include "velm/net/quic/socket_address.hpp"
#include "velm/proto/demux.hpp"
#include "velm/testing/nat_probe_responder.hpp"

namespace {

using velm::core::UdpEndpoint;
using namespace std::chrono_literals;

int usage(std::string_view why) {
  std::cerr << "velm-nat-classify: " << why
            << "\nusage: velm-nat-classify --service ADDRESS:PORT --probe ADDRESS:PORT "
               "[--token TOKEN]\n";
  return 2;
}

// The address from which `service` sees this socket: up to three probes, 500 ms each, answered
// through the router like the classification's own probes.
asio::awaitable<std::optional<UdpEndpoint>> observed_by(velm::core::NatContext context,
                                                        UdpEndpoint service, std::string token) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::array<uint8_t, 4> id_bytes{};
    if (!velm::net::fill_random(id_bytes)) co_return std::nullopt;
    uint32_t transaction_id = 0;
    std::memcpy(&transaction_id, id_bytes.data(), sizeof transaction_id);
    velm::core::NatProbeWaiter waiter =
        context.router->register_nat_probe_waiter(transaction_id, service);

    velm::proto::TransportPacket packet;
    packet.mutable_natprobe()->set_token(token);
    packet.mutable_natprobe()->set_transaction_id(transaction_id);
    std::array<uint8_t, velm::proto::kTransportDatagramBufferSize> buffer{};
    const auto length = velm::proto::encode_transport_datagram(packet, buffer);
    if (!length) co_return std::nullopt;
    const auto sent = co_await context.socket->send_datagram_to(
        std::span<const uint8_t>(buffer.data(), *length), service);
    if (!sent) continue;
    auto outcome =
        co_await velm::net::select(waiter.receiver().receive(), velm::net::sleep_for(500ms));
    if (auto* got = std::get_if<0>(&outcome); got != nullptr && *got) co_return **got;
  }
  co_return std::nullopt;
}

// Reads the shared socket as the QUIC endpoint's receive loop does, which is what hands
// control datagrams to the router; nothing else arrives here, so the rest is dropped. Ends
// when stopped or when the socket fails.
asio::awaitable<void> read_socket(std::shared_ptr<velm::core::DemuxSocket> socket) {
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    if (co_await socket->wait_readable()) co_return;
    for (;;) {
      const auto received = socket->try_receive(buffer);
      if (!received) co_return;
      if (!*received) break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<UdpEndpoint> service;
  std::optional<UdpEndpoint> probe;
  std::string token;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 == args.size()) return usage(std::string(args[i]) + " needs a value");
    const std::string_view value = args[i + 1];
    if (args[i] == "--token") {
      token = std::string(value);
      continue;
    }
    auto parsed = velm::testing::parse_udp_endpoint(value);
    if (!parsed) return usage("not an address:port: " + std::string(value));
    if (args[i] == "--service") {
      service = parsed;
    } else if (args[i] == "--probe") {
      probe = parsed;
    } else {
      return usage("unknown option " + std::string(args[i]));
    }
  }
  if (!service || !probe) return usage("--service and --probe are required");

  asio::thread_pool pool(2);
  const UdpEndpoint any(service->address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                   : asio::ip::address(asio::ip::address_v6::any()),
                        0);
  auto bound = velm::core::bind_demux_socket(pool.get_executor(), any);
  if (!bound) {
    std::cerr << "velm-nat-classify: bind: " << bound.error().message() << "\n";
    return 1;
  }
  velm::core::NatContext context;
  context.socket = bound->socket;
  context.router =
      velm::core::spawn_router(pool.get_executor(), context.socket, std::move(bound->router_queue));
  context.slot = std::make_shared<velm::core::NatMappingSlot>();
  const velm::net::TaskHandle reader =
      velm::net::spawn_task(pool.get_executor(), read_socket(context.socket));
  int status = 0;
  const auto observed =
      asio::co_spawn(pool, observed_by(context, *service, token), asio::use_future).get();
  if (!observed) {
    std::cerr << "velm-nat-classify: no answer from " << velm::testing::endpoint_text(*service)
              << "\n";
    status = 1;
  } else {
    std::cerr << "velm-nat-classify: local port "
              << context.socket->demux_local_addr().value_or(UdpEndpoint()).port()
              << ", seen by the service as " << velm::testing::endpoint_text(*observed) << "\n";
    velm::proto::RegisterAccepted accepted;
    *accepted.mutable_observed_address() = velm::net::ip_to_bytes(*observed);
    *accepted.mutable_nat_probe()->mutable_address() = velm::net::ip_to_bytes(*probe);
    accepted.mutable_nat_probe()->set_token(token);
    const auto verdict =
        asio::co_spawn(pool,
                       velm::core::classify_nat_mapping(
                           context, context.slot->begin_classification(), *service, accepted),
                       asio::use_future)
            .get();
    std::cout << velm::proto::NatMapping::Value_Name(verdict) << std::endl;
  }

  // The reader's wait is the last operation on the socket; it must end before the close.
  reader.abort();
  (void)asio::co_spawn(pool, reader.join(), asio::use_future).get();
  context.socket->close();
  pool.join();
  return status;
}
