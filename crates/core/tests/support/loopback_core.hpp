// The core's transport set up on 127.0.0.1: the shared socket, its router, and a QUIC
// endpoint that drives the socket's receiving (and so feeds the router), as in the core.
#pragma once

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "velm/core/path/path_attempt.hpp"
#include "velm/core/router/datagram_router.hpp"
#include "velm/core/socket/demux_socket.hpp"
#include "velm/net/quic/quic_config.hpp"
#include "velm/net/quic/quic_endpoint.hpp"

namespace velm::core::testing {

class LoopbackCore {
 public:
  explicit LoopbackCore(const asio::any_io_executor& executor) : executor_(executor) {
    auto bound =
        bind_demux_socket(executor, UdpEndpoint(asio::ip::make_address_v4("127.0.0.1"), 0)).value();
    socket_ = bound.socket;
    router_ = spawn_router(executor, socket_, std::move(bound.router_queue));
    endpoint_ =
        net::QuicEndpoint::open(executor, socket_, net::base_transport_config(), std::nullopt)
            .value();
    address_ = socket_->demux_local_addr().value();
  }
  ~LoopbackCore() {
    // The socket may be closed only once the endpoint has stopped touching it.
    asio::co_spawn(executor_, endpoint_->stop(), asio::use_future).get();
    endpoint_.reset();
    socket_->close();
  }
  LoopbackCore(const LoopbackCore&) = delete;
  LoopbackCore& operator=(const LoopbackCore&) = delete;

  const std::shared_ptr<DemuxSocket>& socket() const { return socket_; }
  const std::shared_ptr<DatagramRouter>& router() const { return router_; }
  const UdpEndpoint& address() const { return address_; }
  PathServices services() const { return PathServices{executor_, socket_, router_}; }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<DemuxSocket> socket_;
  std::shared_ptr<DatagramRouter> router_;
  std::optional<net::QuicEndpoint> endpoint_;
  UdpEndpoint address_;
};

// Waits for `future` up to `limit`; aborts the test binary rather than hang when a task never
// ends.
template <class T>
T wait_or_abort(std::future<T>& future, std::chrono::milliseconds limit) {
  if (future.wait_for(limit) != std::future_status::ready) std::abort();
  return future.get();
}

}  // namespace velm::core::testing
