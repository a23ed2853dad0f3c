// One device's session transport on 127.0.0.1 for set-up tests: the shared socket with its
// router and a QUIC endpoint that serves sessions as the core's does (when given an identity),
// ready to be installed into a CoreShared.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "velm/core/router/datagram_router.hpp"
#include "velm/core/socket/demux_socket.hpp"
#include "velm/core/state/core_shared.hpp"
#include "velm/net/quic/quic_config.hpp"
#include "velm/net/quic/quic_endpoint.hpp"
#include "velm/net/tls/tls_config.hpp"

namespace velm::core::testing {

class LoopbackDevice {
 public:
  // Without `serving` the endpoint ignores incoming connections; with it, it presents that
  // identity and asks every client for a certificate as `client_certs` says.
  explicit LoopbackDevice(const asio::any_io_executor& executor,
                          const net::IdentityKey* serving = nullptr,
                          net::ClientCertMode client_certs =
                              net::ClientCertMode::required(net::PeerKeyPolicy::any_key()),
                          net::EndpointLimits limits = {})
      : executor_(executor) {
    auto bound =
        bind_demux_socket(executor, UdpEndpoint(asio::ip::make_address_v4("127.0.0.1"), 0)).value();
    socket_ = bound.socket;
    router_ = spawn_router(executor, socket_, std::move(bound.router_queue));
    std::optional<net::QuicServerConfig> server;
    if (serving != nullptr) {
      auto tls = net::server_tls_config(*serving, {std::string(kSessionAlpn)}, client_certs);
      server = net::quic_server_config(std::move(tls).value(), net::kSessionKeepAlive,
                                       net::kSessionIdleTimeout)
                   .value();
    }
    endpoint_ = net::QuicEndpoint::open(executor, socket_, net::base_transport_config(),
                                        std::move(server), limits)
                    .value();
    address_ = socket_->demux_local_addr().value();
  }
  ~LoopbackDevice() {
    // The socket may be closed only once the endpoint has stopped touching it.
    asio::co_spawn(executor_, endpoint_->stop(), asio::use_future).get();
    socket_->close();
  }
  LoopbackDevice(const LoopbackDevice&) = delete;
  LoopbackDevice& operator=(const LoopbackDevice&) = delete;

  // Gives `core` this transport (socket, router, endpoint).
  void install(CoreShared& core) const {
    core.socket = socket_;
    core.router = router_;
    core.endpoint = *endpoint_;
  }

  const std::shared_ptr<DemuxSocket>& socket() const { return socket_; }
  const std::shared_ptr<DatagramRouter>& router() const { return router_; }
  const net::QuicEndpoint& endpoint() const { return *endpoint_; }
  const UdpEndpoint& address() const { return address_; }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<DemuxSocket> socket_;
  std::shared_ptr<DatagramRouter> router_;
  std::optional<net::QuicEndpoint> endpoint_;
  UdpEndpoint address_;
};

}  // namespace velm::core::testing
