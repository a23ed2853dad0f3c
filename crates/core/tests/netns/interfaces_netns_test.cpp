// Tests that read every interface of the machine or configure interfaces. They run only in a
// network namespace of their own (run_in_netns.sh); anywhere else they skip.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "netns/netns_guard.hpp"
#include "support/loopback_peer.hpp"
#include "velm/core/path/interface_list.hpp"
#include "velm/core/path/local_candidates.hpp"
#include "velm/core/rendezvous/nat_classification.hpp"
#include "velm/net/quic/quic_config.hpp"
#include "velm/net/quic/quic_endpoint.hpp"
#include "velm/net/quic/socket_address.hpp"
#include "velm/proto/demux.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using testing::in_own_network_namespace;

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

class Netns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_own_network_namespace()) GTEST_SKIP() << "runs only through run_in_netns.sh";
  }
};

std::string ip_text(const proto::Candidate& c) {
  const std::string& ip = c.address().ip();
  if (ip.size() != 4) return "not IPv4";
  return std::to_string(static_cast<uint8_t>(ip[0])) + "." +
         std::to_string(static_cast<uint8_t>(ip[1])) + "." +
         std::to_string(static_cast<uint8_t>(ip[2])) + "." +
         std::to_string(static_cast<uint8_t>(ip[3]));
}

// One test: the namespace's interfaces are built up step by step.
TEST_F(Netns, GathersRankedCandidatesFromTheInterfaceList) {
  // Only loopback addresses and a link-local one: nothing to advertise.
  sh("ip addr add 169.254.1.1/16 dev lo");
  EXPECT_TRUE(gather_local_candidates(4000).empty());

  // Interfaces are listed whatever their state; names decide the rank.
  sh("ip link add docker0 type veth peer name eth7");
  sh("ip link add wlan3 type veth peer name tun5");
  sh("ip addr add 172.17.0.1/16 dev docker0");
  sh("ip addr add 10.9.8.7/24 dev eth7");
  sh("ip addr add 192.168.50.2/24 dev wlan3");
  sh("ip addr add 10.20.0.1/24 dev tun5");
  sh("ip addr add fd00::7/64 dev eth7");

  auto listed = list_interfaces();
  ASSERT_TRUE(listed);
  bool saw_eth7 = false;
  for (const InterfaceEntry& e : *listed) {
    if (e.name == "eth7" && e.address == asio::ip::make_address("10.9.8.7")) saw_eth7 = true;
  }
  EXPECT_TRUE(saw_eth7);

  const auto candidates = gather_local_candidates(4321);
  std::vector<std::pair<std::string, uint32_t>> got;
  for (const auto& c : candidates) {
    EXPECT_EQ(c.address().port(), 4321u);
    EXPECT_EQ(c.kind(), proto::CandidateKind::Host);
    got.emplace_back(ip_text(c), c.priority());
  }
  const std::vector<std::pair<std::string, uint32_t>> expected = {
      {"10.9.8.7", candidate_priority(kPreferenceWired)},
      {"192.168.50.2", candidate_priority(kPreferenceWireless)},
      {"172.17.0.1", candidate_priority(kPreferenceVirtual)},
      {"10.20.0.1", candidate_priority(kPreferenceVirtual)},
  };
  // Equal ranks keep the system's order, which is the order of creation here.
  EXPECT_EQ(got, expected);
}

// The socket bound as the core binds it (0.0.0.0, system port), probing a target on an
// interface address of this namespace: the answer names an interface address and the
// socket's own port, so there is no NAT, decided by the real interface list.
TEST_F(Netns, NoNatWhenTheObservedAddressIsOnAnInterface) {
  sh("ip link add eth8 type veth peer name eth9");
  sh("ip addr add 10.77.0.1/24 dev eth8");
  sh("ip link set eth8 up");
  sh("ip link set eth9 up");

  asio::thread_pool pool(2);
  auto bound = bind_demux_socket(pool.get_executor(), UdpEndpoint(asio::ip::address_v4::any(), 0));
  ASSERT_TRUE(bound);
  auto socket = bound->socket;
  auto router = spawn_router(pool.get_executor(), socket, std::move(bound->router_queue));
  std::optional<net::QuicEndpoint> endpoint =
      net::QuicEndpoint::open(pool.get_executor(), socket, net::base_transport_config(),
                              std::nullopt)
          .value();
  const uint16_t local_port = socket->demux_local_addr().value().port();

  // The probe target on 10.77.0.1, answering with the probe's source.
  asio::io_context target_context;
  asio::ip::udp::socket target(target_context,
                               UdpEndpoint(asio::ip::make_address_v4("10.77.0.1"), 0));
  std::thread responder([&] {
    pollfd p{target.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    std::vector<uint8_t> buffer(2048);
    UdpEndpoint from;
    const size_t n = target.receive_from(asio::buffer(buffer), from);
    auto probe = proto::decode_transport_datagram(std::span(buffer.data(), n));
    if (!probe || !probe->has_natprobe()) return;
    proto::TransportPacket answer;
    answer.mutable_natproberesponse()->set_transaction_id(probe->natprobe().transaction_id());
    *answer.mutable_natproberesponse()->mutable_observed_address() = net::ip_to_bytes(from);
    std::array<uint8_t, 256> out{};
    const size_t len = proto::encode_transport_datagram(answer, out).value();
    target.send_to(asio::buffer(out.data(), len), from);
  });

  proto::RegisterAccepted accepted;
  *accepted.mutable_observed_address() =
      net::ip_to_bytes(UdpEndpoint(asio::ip::make_address_v4("10.77.0.1"), local_port));
  *accepted.mutable_nat_probe()->mutable_address() = net::ip_to_bytes(target.local_endpoint());
  NatContext context;
  context.socket = socket;
  context.router = router;
  context.slot = std::make_shared<NatMappingSlot>();
  auto future = asio::co_spawn(
      pool,
      classify_nat_mapping(context, context.slot->begin_classification(),
                           UdpEndpoint(asio::ip::make_address_v4("10.77.0.1"), 7700), accepted),
      asio::use_future);
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), proto::NatMapping::None);
  EXPECT_EQ(context.slot->load(), proto::NatMapping::None);
  responder.join();

  // The socket may be closed only once the endpoint has stopped touching it.
  asio::co_spawn(pool, endpoint->stop(), asio::use_future).get();
  endpoint.reset();
  socket->close();
  pool.join();
}

}  // namespace
}  // namespace velm::core
