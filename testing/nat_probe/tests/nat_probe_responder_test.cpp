#include "velm/testing/nat_probe_responder.hpp"

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "velm/net/quic/socket_address.hpp"
#include "velm/proto/demux.hpp"

namespace velm::testing {
namespace {

std::vector<uint8_t> encode(const proto::TransportPacket& packet) {
  std::array<uint8_t, proto::kTransportDatagramBufferSize> buffer{};
  const size_t length = proto::encode_transport_datagram(packet, buffer).value();
  return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length)};
}

std::vector<uint8_t> probe(const std::string& token, uint32_t transaction_id) {
  proto::TransportPacket packet;
  packet.mutable_natprobe()->set_token(token);
  packet.mutable_natprobe()->set_transaction_id(transaction_id);
  return encode(packet);
}

TEST(NatProbeResponder, AnswersOnlyWellFormedProbesWithTheRightToken) {
  proto::TransportPacket check;
  check.mutable_connectivitycheck()->set_transaction_id(7);
  proto::RelayPacket ping;
  ping.mutable_relayping()->set_nonce(7);
  std::array<uint8_t, proto::kRelayDatagramBufferSize> relay_buffer{};
  const size_t relay_length = proto::encode_relay_datagram(ping, relay_buffer).value();
  const std::vector<uint8_t> relay(
      relay_buffer.begin(), relay_buffer.begin() + static_cast<std::ptrdiff_t>(relay_length));
  std::vector<uint8_t> bad_version = probe("t", 7);
  bad_version[5] = 2;
  std::vector<uint8_t> truncated = probe("token", 7);
  truncated.resize(truncated.size() - 2);

  const UdpEndpoint v4(asio::ip::make_address("198.18.1.1"), 40000);
  const UdpEndpoint v6(asio::ip::make_address("2001:db8::5"), 65535);
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    UdpEndpoint source;
    std::string expected_token;
    bool answered;
  };
  const Case cases[] = {
      {"any token accepted", probe("abc", 0xDEADBEEF), v4, "", true},
      {"matching token", probe("abc", 1), v6, "abc", true},
      {"probe without token, none expected", probe("", 0), v4, "", true},
      {"wrong token", probe("abd", 1), v4, "abc", false},
      {"missing token", probe("", 1), v4, "abc", false},
      {"connectivity check", encode(check), v4, "", false},
      {"relay datagram", relay, v4, "", false},
      {"unsupported version", bad_version, v4, "", false},
      {"truncated body", truncated, v4, "", false},
      {"QUIC packet", {0xC0, 0, 0, 0, 1, 8}, v4, "", false},
      {"empty", {}, v4, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = answer_nat_probe(c.datagram, c.source, c.expected_token);
    ASSERT_EQ(answer.has_value(), c.answered);
    if (!answer) continue;
    const auto decoded = proto::decode_transport_datagram(*answer);
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(decoded->has_natproberesponse());
    const auto asked = proto::decode_transport_datagram(c.datagram).value();
    EXPECT_EQ(decoded->natproberesponse().transaction_id(), asked.natprobe().transaction_id());
    EXPECT_EQ(decoded->natproberesponse().observed_address().SerializeAsString(),
              net::ip_to_bytes(c.source).SerializeAsString());
  }
}

TEST(NatProbeResponder, ParsesAddressesWithPorts) {
  struct Case {
    const char* text;
    std::optional<UdpEndpoint> expected;
  };
  const Case cases[] = {
      {"198.18.0.10:7700", UdpEndpoint(asio::ip::make_address("198.18.0.10"), 7700)},
      {"0.0.0.0:0", UdpEndpoint(asio::ip::make_address("0.0.0.0"), 0)},
      {"[::1]:65535", UdpEndpoint(asio::ip::make_address("::1"), 65535)},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:12x", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"::1:80", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {"localhost:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_udp_endpoint(c.text), c.expected);
    if (c.expected) {
      EXPECT_EQ(parse_udp_endpoint(endpoint_text(*c.expected)), c.expected);
    }
  }
}

// Two loopback sockets answer one client socket with its own address; a wrong token gets no
// answer and is counted.
TEST(NatProbeResponder, AnswersOnEveryAddressOverLoopback) {
  asio::io_context context;
  const UdpEndpoint any_loopback(asio::ip::make_address("127.0.0.1"), 0);
  auto responder =
      NatProbeResponder::start(context.get_executor(), {{any_loopback, any_loopback}, "tok"});
  ASSERT_TRUE(responder);
  const std::vector<UdpEndpoint> targets = (*responder)->local_endpoints();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_NE(targets[0].port(), 0);
  EXPECT_NE(targets[0].port(), targets[1].port());
  std::thread runner([&] { context.run(); });

  asio::io_context client_context;
  asio::ip::udp::socket client(client_context, any_loopback);
  auto receive = [&]() -> std::optional<std::pair<std::vector<uint8_t>, UdpEndpoint>> {
    pollfd p{client.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return std::nullopt;
    std::vector<uint8_t> buffer(2048);
    UdpEndpoint from;
    buffer.resize(client.receive_from(asio::buffer(buffer), from));
    return std::pair{buffer, from};
  };

  const std::vector<uint8_t> wrong = probe("other", 5);
  client.send_to(asio::buffer(wrong), targets[0]);
  for (uint32_t i = 0; i < targets.size(); ++i) {
    const std::vector<uint8_t> datagram = probe("tok", 100 + i);
    client.send_to(asio::buffer(datagram), targets[i]);
    const auto got = receive();
    ASSERT_TRUE(got) << "no answer from " << endpoint_text(targets[i]);
    EXPECT_EQ(got->second, targets[i]);
    const auto answer = proto::decode_transport_datagram(got->first).value();
    EXPECT_EQ(answer.natproberesponse().transaction_id(), 100 + i);
    EXPECT_EQ(answer.natproberesponse().observed_address().SerializeAsString(),
              net::ip_to_bytes(client.local_endpoint()).SerializeAsString());
  }
  // Once stopped, the loops end and run() returns; the counts are final then.
  (*responder)->stop();
  runner.join();
  EXPECT_EQ((*responder)->answered(), 2u);
  EXPECT_EQ((*responder)->ignored(), 1u);
}

}  // namespace
}  // namespace velm::testing
