#include "velm/core/rendezvous/nat_classification.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "support/loopback_peer.hpp"
#include "velm/net/quic/quic_config.hpp"
#include "velm/net/quic/quic_endpoint.hpp"
#include "velm/net/quic/socket_address.hpp"
#include "velm/proto/demux.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;

UdpEndpoint v4(const char* ip, uint16_t port) {
  return UdpEndpoint(asio::ip::make_address_v4(ip), port);
}

proto::SocketAddress wire(const std::string& ip, uint32_t port) {
  proto::SocketAddress a;
  a.set_ip(ip);
  a.set_port(port);
  return a;
}

// Plays the rendezvous service's NAT-probe target on 127.0.0.1: answers each NatProbe with
// the transaction id and an observed address chosen by `mode`, and records what it got.
class ProbeResponder {
 public:
  enum class Mode {
    EchoSource,      // the probe's real source, as an honest target does
    Fixed,           // `fixed`, whatever the source
    MalformedFirst,  // a 5-byte IP to the first probe, then the source
    Silent,          // never answers
    FromElsewhere,   // the right answer, but sent from another address
  };

  explicit ProbeResponder(Mode mode, UdpEndpoint fixed = {}) : mode_(mode), fixed_(fixed) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ProbeResponder() {
    stop_ = true;
    thread_.join();
  }

  UdpEndpoint address() const { return socket_.address(); }
  size_t probes() const {
    std::lock_guard lock(mutex_);
    return tokens_.size();
  }
  std::vector<std::string> tokens() const {
    std::lock_guard lock(mutex_);
    return tokens_;
  }

 private:
  void serve() {
    while (!stop_) {
      auto got = socket_.receive(10ms);
      if (!got) continue;
      auto packet = proto::decode_transport_datagram(got->bytes);
      if (!packet || !packet->has_natprobe()) continue;
      size_t seen = 0;
      {
        std::lock_guard lock(mutex_);
        tokens_.push_back(packet->natprobe().token());
        seen = tokens_.size();
      }
      proto::TransportPacket answer;
      auto& r = *answer.mutable_natproberesponse();
      r.set_transaction_id(packet->natprobe().transaction_id());
      switch (mode_) {
        case Mode::Silent:
          continue;
        case Mode::Fixed:
          *r.mutable_observed_address() = net::ip_to_bytes(fixed_);
          break;
        case Mode::MalformedFirst:
          *r.mutable_observed_address() =
              seen == 1 ? wire(std::string(5, '\x7F'), 1) : net::ip_to_bytes(got->from);
          break;
        case Mode::EchoSource:
        case Mode::FromElsewhere:
          *r.mutable_observed_address() = net::ip_to_bytes(got->from);
          break;
      }
      std::array<uint8_t, 256> out{};
      const size_t n = proto::encode_transport_datagram(answer, out).value();
      (mode_ == Mode::FromElsewhere ? elsewhere_ : socket_)
          .send(std::span(out.data(), n), got->from);
    }
  }

  const Mode mode_;
  const UdpEndpoint fixed_;
  testing::LoopbackPeer socket_, elsewhere_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> tokens_;  // guarded by mutex_
  std::thread thread_;
};

class NatClassification : public ::testing::Test {
 protected:
  NatClassification() {
    auto bound = bind_demux_socket(pool_.get_executor(), v4("127.0.0.1", 0)).value();
    socket_ = bound.socket;
    router_ = spawn_router(pool_.get_executor(), socket_, std::move(bound.router_queue));
    // The endpoint drives the socket's receiving, as in the core.
    endpoint_ = net::QuicEndpoint::open(pool_.get_executor(), socket_, net::base_transport_config(),
                                        std::nullopt)
                    .value();
    local_ = socket_->demux_local_addr().value();
  }
  ~NatClassification() override {
    // The socket may be closed only once the endpoint has stopped touching it.
    asio::co_spawn(pool_, endpoint_->stop(), asio::use_future).get();
    endpoint_.reset();
    socket_->close();
    pool_.join();
  }

  NatContext context(std::chrono::milliseconds answer_time) {
    NatContext c;
    c.socket = socket_;
    c.router = router_;
    c.slot = slot_;
    c.interface_addresses = [] { return std::optional<std::vector<asio::ip::address>>(); };
    c.timings.answer_time = answer_time;
    return c;
  }

  proto::NatMapping::Value classify(NatContext c, const proto::RegisterAccepted& accepted,
                                    UdpEndpoint server = v4("127.0.0.1", 7700)) {
    const uint64_t ticket = slot_->begin_classification();
    auto future = asio::co_spawn(
        pool_, classify_nat_mapping(std::move(c), ticket, server, accepted), asio::use_future);
    if (future.wait_for(10s) != std::future_status::ready) std::abort();
    return future.get();
  }

  asio::thread_pool pool_{2};
  std::shared_ptr<DemuxSocket> socket_;
  std::shared_ptr<DatagramRouter> router_;
  std::optional<net::QuicEndpoint> endpoint_;
  std::shared_ptr<NatMappingSlot> slot_ = std::make_shared<NatMappingSlot>();
  UdpEndpoint local_;
};

TEST_F(NatClassification, ProbesTheTargetAndClassifiesItsAnswer) {
  using Mode = ProbeResponder::Mode;
  enum class Target { Responder, ZeroIp, ShortIp, ZeroPort, Absent, NoAddress };
  struct Case {
    std::string name;
    Mode mode;
    int fixed_port_offset = 0;  // Fixed: the port reported, relative to the local port
    int registered_port_offset = 0;
    bool registered = true;  // the answer carries an observed address
    std::string registered_ip = std::string("\x7F\x00\x00\x01", 4);
    Target target = Target::Responder;
    size_t token_length = 8;
    proto::NatMapping::Value expected;
    size_t probes;
  };
  const std::vector<Case> cases = {
      {.name = "loopback, same address and the socket's own port",
       .mode = Mode::EchoSource,
       .expected = proto::NatMapping::None,
       .probes = 1},
      {.name = "same address as registered, port not the local one",
       .mode = Mode::Fixed,
       .fixed_port_offset = 1,
       .registered_port_offset = 1,
       .expected = proto::NatMapping::EndpointIndependent,
       .probes = 1},
      {.name = "answer's port differs from the registration's",
       .mode = Mode::Fixed,
       .fixed_port_offset = 7,
       .expected = proto::NatMapping::EndpointDependent,
       .probes = 1},
      {.name = "answer's port differs although it is the local port",
       .mode = Mode::EchoSource,
       .registered_port_offset = 3,
       .expected = proto::NatMapping::EndpointDependent,
       .probes = 1},
      {.name = "no answer to any probe",
       .mode = Mode::Silent,
       .expected = proto::NatMapping::Unspecified,
       .probes = 3},
      {.name = "answers from another address count for nothing",
       .mode = Mode::FromElsewhere,
       .expected = proto::NatMapping::Unspecified,
       .probes = 3},
      {.name = "malformed answer, then a good one",
       .mode = Mode::MalformedFirst,
       .expected = proto::NatMapping::None,
       .probes = 2},
      {.name = "target IP 0.0.0.0 probes the server's IP",
       .mode = Mode::EchoSource,
       .target = Target::ZeroIp,
       .expected = proto::NatMapping::None,
       .probes = 1},
      {.name = "target IP of 3 bytes probes the server's IP",
       .mode = Mode::EchoSource,
       .target = Target::ShortIp,
       .expected = proto::NatMapping::None,
       .probes = 1},
      {.name = "no NAT-probe target",
       .mode = Mode::EchoSource,
       .target = Target::Absent,
       .expected = proto::NatMapping::Unspecified,
       .probes = 0},
      {.name = "target without an address",
       .mode = Mode::EchoSource,
       .target = Target::NoAddress,
       .expected = proto::NatMapping::Unspecified,
       .probes = 0},
      {.name = "target port 0",
       .mode = Mode::EchoSource,
       .target = Target::ZeroPort,
       .expected = proto::NatMapping::Unspecified,
       .probes = 0},
      {.name = "no observed address",
       .mode = Mode::EchoSource,
       .registered = false,
       .expected = proto::NatMapping::Unspecified,
       .probes = 0},
      {.name = "observed IP of 5 bytes",
       .mode = Mode::EchoSource,
       .registered_ip = std::string(5, '\x7F'),
       .expected = proto::NatMapping::Unspecified,
       .probes = 0},
      {.name = "token too long for the probe buffer",
       .mode = Mode::EchoSource,
       .token_length = 300,
       .expected = proto::NatMapping::Unspecified,
       .probes = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fixed = v4("127.0.0.1", static_cast<uint16_t>(local_.port() + c.fixed_port_offset));
    ProbeResponder responder(c.mode, fixed);
    proto::RegisterAccepted accepted;
    accepted.set_device_id(123456789);
    if (c.registered) {
      *accepted.mutable_observed_address() =
          wire(c.registered_ip, static_cast<uint32_t>(local_.port() + c.registered_port_offset));
    }
    const std::string token(c.token_length, 'k');
    const uint32_t port = responder.address().port();
    switch (c.target) {
      case Target::Responder:
        *accepted.mutable_nat_probe()->mutable_address() = net::ip_to_bytes(responder.address());
        break;
      case Target::ZeroIp:
        *accepted.mutable_nat_probe()->mutable_address() = wire(std::string(4, '\0'), port);
        break;
      case Target::ShortIp:
        *accepted.mutable_nat_probe()->mutable_address() = wire(std::string(3, '\x09'), port);
        break;
      case Target::ZeroPort:
        *accepted.mutable_nat_probe()->mutable_address() =
            wire(std::string("\x7F\x00\x00\x01", 4), 0);
        break;
      case Target::NoAddress:
        accepted.mutable_nat_probe();
        break;
      case Target::Absent:
        break;
    }
    if (accepted.has_nat_probe()) accepted.mutable_nat_probe()->set_token(token);

    const auto started = std::chrono::steady_clock::now();
    // A long answer time for the malformed case shows that its first attempt ended at once.
    const auto answer_time = c.mode == Mode::MalformedFirst ? 3000ms : 100ms;
    const auto verdict = classify(context(answer_time), accepted);
    EXPECT_EQ(verdict, c.expected);
    EXPECT_EQ(slot_->load(), c.expected);
    EXPECT_EQ(responder.probes(), c.probes);
    for (const std::string& t : responder.tokens()) EXPECT_EQ(t, token);
    if (c.mode == Mode::MalformedFirst) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    }
    EXPECT_EQ(router_->nat_probe_waiter_count(), 0u);
  }
}

TEST(ClassifyProbeAnswer, ComparesWithTheRegistrationAndTheSocket) {
  const std::vector<asio::ip::address> interfaces = {asio::ip::make_address("192.168.1.5"),
                                                     asio::ip::make_address("2001:db8::5"),
                                                     asio::ip::make_address("::ffff:10.0.0.7")};
  struct Case {
    std::string name;
    UdpEndpoint answered, registered;
    uint16_t local_port;
    proto::NatMapping::Value expected;
  };
  const auto v6 = [](const char* ip, uint16_t port) {
    return UdpEndpoint(asio::ip::make_address_v6(ip), port);
  };
  const std::vector<Case> cases = {
      {"interface address, local port", v4("192.168.1.5", 5000), v4("192.168.1.5", 5000), 5000,
       proto::NatMapping::None},
      {"loopback not listed, local port", v4("127.0.0.1", 5000), v4("127.0.0.1", 5000), 5000,
       proto::NatMapping::None},
      {"public address not on any interface", v4("203.0.113.4", 5000), v4("203.0.113.4", 5000),
       5000, proto::NatMapping::EndpointIndependent},
      {"interface address, port translated", v4("192.168.1.5", 6000), v4("192.168.1.5", 6000), 5000,
       proto::NatMapping::EndpointIndependent},
      {"port differs from the registration", v4("203.0.113.4", 5000), v4("203.0.113.4", 5001), 5000,
       proto::NatMapping::EndpointDependent},
      {"IP differs from the registration", v4("203.0.113.4", 5000), v4("203.0.113.5", 5000), 5000,
       proto::NatMapping::EndpointDependent},
      {"family differs", v6("::ffff:203.0.113.4", 5000), v4("203.0.113.4", 5000), 5000,
       proto::NatMapping::EndpointDependent},
      {"IPv6 interface address", v6("2001:db8::5", 5000), v6("2001:db8::5", 5000), 5000,
       proto::NatMapping::None},
      {"IPv6 loopback", v6("::1", 5000), v6("::1", 5000), 5000, proto::NatMapping::None},
      {"IPv4 address listed only in IPv4-mapped form", v4("10.0.0.7", 5000), v4("10.0.0.7", 5000),
       5000, proto::NatMapping::EndpointIndependent},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_probe_answer(c.answered, c.registered, c.local_port, interfaces), c.expected)
        << c.name;
  }
}

TEST(NatMappingSlot, AnOlderClassificationCannotOverwriteANewerVerdict) {
  NatMappingSlot slot;
  EXPECT_EQ(slot.load(), proto::NatMapping::Unspecified);
  const uint64_t older = slot.begin_classification();
  const uint64_t newer = slot.begin_classification();
  EXPECT_TRUE(slot.store(newer, proto::NatMapping::EndpointIndependent));
  EXPECT_FALSE(slot.store(older, proto::NatMapping::None));
  EXPECT_EQ(slot.load(), proto::NatMapping::EndpointIndependent);
  // The newest classification may end early and store Unspecified.
  const uint64_t newest = slot.begin_classification();
  EXPECT_TRUE(slot.store(newest, proto::NatMapping::Unspecified));
  EXPECT_EQ(slot.load(), proto::NatMapping::Unspecified);
  EXPECT_FALSE(slot.store(newer, proto::NatMapping::EndpointDependent));
}

TEST_F(NatClassification, StartedClassificationStoresItsVerdict) {
  ProbeResponder responder(ProbeResponder::Mode::EchoSource);
  proto::RegisterAccepted accepted;
  *accepted.mutable_observed_address() = net::ip_to_bytes(local_);
  *accepted.mutable_nat_probe()->mutable_address() = net::ip_to_bytes(responder.address());
  start_nat_classification(pool_.get_executor(), context(200ms), v4("127.0.0.1", 7700), accepted);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (slot_->load() != proto::NatMapping::None && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(slot_->load(), proto::NatMapping::None);
}

}  // namespace
}  // namespace velm::core
