// The endpoint's shared state: routing table, accept queue and the receive loop.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "velm/net/async/channel.hpp"
#include "velm/net/async/watch.hpp"
#include "velm/net/quic/quic_endpoint.hpp"

namespace velm::net {

class ConnectionCore;

// Nanoseconds of the steady clock: ngtcp2's timestamps.
ngtcp2_tstamp quic_now();

// Socket address <-> ngtcp2 address.
void to_ngtcp2(const UdpEndpoint& endpoint, ngtcp2_sockaddr_union& storage, ngtcp2_addr& addr);
UdpEndpoint from_ngtcp2(const ngtcp2_addr& addr);

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(const asio::any_io_executor& executor, std::shared_ptr<PacketSocket> socket,
               EndpointConfig config, EndpointLimits limits, std::optional<QuicServerConfig> server,
               UdpEndpoint local);

  const asio::strand<asio::any_io_executor> strand;
  const std::shared_ptr<PacketSocket> socket;
  const EndpointConfig config;
  const EndpointLimits limits;
  const std::optional<QuicServerConfig> server;
  const UdpEndpoint local;
  // Key of the stateless reset tokens: a reset for one of our IDs can be made without state.
  std::array<uint8_t, 32> reset_secret{};

  // ---- strand ------------------------------------------------------------------------------
  void start();
  void stop();
  void close_all(uint64_t code, const std::string& reason);
  void add_route(const std::string& cid, const std::shared_ptr<ConnectionCore>& connection);
  void remove_route(const std::string& cid);
  void add_connection(const std::shared_ptr<ConnectionCore>& connection);
  void remove_connection(const std::shared_ptr<ConnectionCore>& connection);
  // Sends one datagram; false when the socket would block (the caller holds the datagram and
  // is flushed again once the socket is writable).
  bool send(std::span<const uint8_t> datagram, const UdpEndpoint& to,
            const std::shared_ptr<ConnectionCore>& sender);
  EndpointStats stats() const;
  // Any thread.
  bool stopping() const { return stopping_.load(); }

  // ---- any thread --------------------------------------------------------------------------
  WatchReceiver<size_t> connection_count() const { return count_tx_.subscribe(); }
  size_t connection_count_now() const { return count_tx_.borrow(); }
  UnboundedReceiver<std::shared_ptr<ConnectionCore>>& accept_queue() {
    return accept_channel_.second;
  }

 private:
  asio::awaitable<void> receive_loop();
  void dispatch(std::span<const uint8_t> packet, const UdpEndpoint& from,
                std::vector<std::shared_ptr<ConnectionCore>>& touched);
  void accept_new(std::span<const uint8_t> packet, const UdpEndpoint& from,
                  std::vector<std::shared_ptr<ConnectionCore>>& touched);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const UdpEndpoint& to);
  void send_stateless_reset(std::span<const uint8_t> packet, const ngtcp2_version_cid& vc,
                            const UdpEndpoint& to);
  asio::awaitable<void> wait_writable();
  void stop_accepting();

  // Strand only.
  std::unordered_map<std::string, std::shared_ptr<ConnectionCore>> routes_;
  std::unordered_set<std::shared_ptr<ConnectionCore>> connections_;
  std::vector<std::weak_ptr<ConnectionCore>> blocked_;  // hold a datagram until writable
  bool writable_wait_ = false;
  asio::cancellation_signal receive_cancel_;
  asio::cancellation_signal writable_cancel_;
  std::optional<UnboundedSender<std::shared_ptr<ConnectionCore>>> accept_tx_;

  // Any thread.
  std::atomic<bool> stopping_{false};  // set on the strand: nothing new is accepted
  // Set by the first stop() (on the strand). A later stop(), such as the one posted when the
  // last handle goes, must not touch the socket: its owner may have closed it by then.
  bool stopped_ = false;
  // The sender half moves to accept_tx_ in the constructor; the receiver serves accept().
  std::pair<UnboundedSender<std::shared_ptr<ConnectionCore>>,
            UnboundedReceiver<std::shared_ptr<ConnectionCore>>>
      accept_channel_;
  WatchSender<size_t> count_tx_;
};

}  // namespace velm::net
