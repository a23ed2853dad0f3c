// The real QUIC endpoint on two shared sockets, with the client dialling a placeholder
// address that its socket maps to the server.
#include <array>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include "support/loopback_peer.hpp"
#include "support/quic_loopback.hpp"
#include "velm/core/router/datagram_router.hpp"
#include "velm/core/socket/demux_socket.hpp"
#include "velm/net/quic/socket_address.hpp"
#include "velm/net/tls/certificate.hpp"
#include "velm/proto/demux.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;

asio::awaitable<std::vector<uint8_t>> read_to_end(net::RecvStream& stream) {
  std::vector<uint8_t> out;
  std::array<uint8_t, 4096> chunk;
  for (;;) {
    auto n = co_await stream.read_some(chunk);
    if (!n || *n == 0) co_return out;
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<long>(*n));
  }
}

asio::awaitable<bool> write_all(net::SendStream& stream, std::vector<uint8_t> bytes) {
  std::span<const uint8_t> rest(bytes);
  while (!rest.empty()) {
    auto n = co_await stream.write_some(rest);
    if (!n) co_return false;
    rest = rest.subspan(*n);
  }
  co_return stream.finish().has_value();
}

class DemuxQuic : public net::testing::QuicLoopback {
 protected:
  ~DemuxQuic() override {
    // The sockets may be closed only once the endpoints have stopped touching them.
    for (auto* endpoint : {&server_endpoint, &client_endpoint}) {
      if (*endpoint) asio::co_spawn(pool_, (*endpoint)->stop(), asio::use_future).get();
    }
    server_endpoint.reset();
    client_endpoint.reset();
    if (server_socket_) server_socket_->close();
    if (client_socket_) client_socket_->close();
  }

  void open_both() {
    const UdpEndpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    auto s = bind_demux_socket(pool_.get_executor(), loopback).value();
    auto c = bind_demux_socket(pool_.get_executor(), loopback).value();
    server_socket_ = s.socket;
    client_socket_ = c.socket;
    server_router_ = spawn_router(pool_.get_executor(), s.socket, std::move(s.router_queue));
    client_router_ = spawn_router(pool_.get_executor(), c.socket, std::move(c.router_queue));
    server_endpoint =
        net::QuicEndpoint::open(
            pool_.get_executor(), server_socket_, net::base_transport_config(),
            server_config(net::ClientCertMode::required(net::PeerKeyPolicy::any_key())))
            .value();
    client_endpoint = net::QuicEndpoint::open(pool_.get_executor(), client_socket_,
                                              net::base_transport_config(), std::nullopt)
                          .value();
  }

  std::shared_ptr<DemuxSocket> server_socket_, client_socket_;
  std::shared_ptr<DatagramRouter> server_router_, client_router_;
  std::optional<net::QuicEndpoint> server_endpoint, client_endpoint;
};

TEST_F(DemuxQuic, ConnectionThroughAPlaceholderSharesTheSocketWithControlDatagrams) {
  open_both();
  const UdpEndpoint server_real = server_socket_->demux_local_addr().value();
  const UdpEndpoint client_real = client_socket_->demux_local_addr().value();
  const UdpEndpoint placeholder = client_socket_->next_peer_address();
  client_socket_->map_peer_address(placeholder, server_real);

  auto connecting = client_endpoint->connect(
      client_config(net::PeerKeyPolicy::pinned(server_id.public_key()), &client_id), placeholder,
      net::kPeerName);
  ASSERT_TRUE(connecting) << connecting.error().message();
  auto incoming = run(server_endpoint->accept());
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->remote_address(), client_real);
  auto server_wait = spawn(incoming->established());
  auto client_side = run(connecting->established());
  auto server_side = wait(std::move(server_wait));
  ASSERT_TRUE(client_side) << client_side.error().message();
  ASSERT_TRUE(server_side) << server_side.error().message();
  EXPECT_EQ(client_side->remote_address(), placeholder);
  EXPECT_EQ(client_side->peer_identity_key(), server_id.public_key());

  // A NAT-probe answer reaches the client's router on the same port while QUIC runs.
  testing::LoopbackPeer probe_target;
  NatProbeWaiter waiter = client_router_->register_nat_probe_waiter(77, probe_target.address());
  proto::TransportPacket packet;
  packet.mutable_natproberesponse()->set_transaction_id(77);
  *packet.mutable_natproberesponse()->mutable_observed_address() = net::ip_to_bytes(client_real);
  std::array<uint8_t, 256> buffer{};
  const size_t length = proto::encode_transport_datagram(packet, buffer).value();
  probe_target.send(std::span(buffer.data(), length), client_real);

  std::vector<uint8_t> message(100'000);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7);
  auto stream = run(client_side->open_bi());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(run(write_all(*stream->send, message)));
  auto accepted = run(server_side->accept_bi());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(run(read_to_end(*accepted->recv)), message);
  ASSERT_TRUE(run(write_all(*accepted->send, {1, 2, 3})));
  EXPECT_EQ(run(read_to_end(*stream->recv)), (std::vector<uint8_t>{1, 2, 3}));

  auto observed = run(waiter.receiver().receive());
  ASSERT_TRUE(observed);
  EXPECT_EQ(*observed, client_real);

  client_side->close(0, "done");
  auto reason = run(server_side->closed());
  EXPECT_EQ(reason.kind(), net::ConnectionError::Kind::ApplicationClosed);
}

}  // namespace
}  // namespace velm::core
