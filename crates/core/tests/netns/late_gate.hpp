// A small home router in front of one device on 127.0.0.1, whose way out towards its peers
// opens late: a direct path that starts to work only some time into a session.
//
// The device uses inside() as its rendezvous server. Whatever it sends there leaves through the
// one outside() socket to the service, so the service (and through it every peer) sees the
// device at outside(). A peer's datagram to outside() is passed on to the device at once, from
// an inside socket of that peer's own; the device's answers to that socket are held while the
// gate is shut and leave through outside() to the peer once open() was called (held ones
// first, in order). The service's traffic is never held. set_loss() makes the gate drop a
// seeded random share of the peers' datagrams both ways (the service's are never dropped).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "velm/testing/udp_forwarder.hpp"

namespace velm::core::testing {

class LateGate {
 public:
  using Endpoint = asio::ip::udp::endpoint;

  // Binds the inside and outside sockets on 127.0.0.1 and starts serving on a strand of
  // `executor`. Destroy it before the executor's context.
  // `seed` drives the drops of set_loss(), so a failing run can name it.
  LateGate(const asio::any_io_executor& executor, Endpoint service, uint64_t seed = 1)
      : state_(std::make_shared<State>(executor, service, seed)) {
    const Endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    state_->inside.open(asio::ip::udp::v4());
    state_->inside.bind(loopback);
    state_->outside.open(asio::ip::udp::v4());
    state_->outside.bind(loopback);
    asio::co_spawn(state_->strand, serve_inside(state_), asio::detached);
    asio::co_spawn(state_->strand, serve_outside(state_), asio::detached);
  }
  ~LateGate() {
    asio::post(state_->strand, [state = state_] {
      std::error_code ignored;
      state->inside.close(ignored);
      state->outside.close(ignored);
      for (auto& [peer, socket] : state->per_peer) socket->close(ignored);
    });
  }
  LateGate(const LateGate&) = delete;
  LateGate& operator=(const LateGate&) = delete;

  Endpoint inside() const { return state_->inside.local_endpoint(); }
  Endpoint outside() const { return state_->outside.local_endpoint(); }

  // From now on the device's datagrams reach its peers; the held ones leave first.
  void open() {
    asio::post(state_->strand, [state = state_] {
      state->open = true;
      for (auto& [peer, bytes] : state->held) send(state, state->outside, std::move(bytes), peer);
      state->held.clear();
    });
  }

  // From now on each datagram between the device and its peers is dropped with `probability`.
  void set_loss(double probability) {
    asio::post(state_->strand,
               [state = state_, probability] { state->knobs.drop_probability = probability; });
  }

  // Datagrams between the device and its peers dropped by set_loss() so far.
  uint64_t dropped_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->dropped_total;
  }

  // Datagrams of the device to its peers held so far (including those released since).
  uint64_t held_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->held_total;
  }

 private:
  using Bytes = std::vector<uint8_t>;

  struct State {
    State(const asio::any_io_executor& executor, Endpoint service_address, uint64_t seed)
        : strand(asio::make_strand(executor)),
          service(service_address),
          inside(strand),
          outside(strand),
          rule(seed) {}

    asio::strand<asio::any_io_executor> strand;
    const Endpoint service;
    // Used on the strand only.
    asio::ip::udp::socket inside;   // the device's server address
    asio::ip::udp::socket outside;  // where everyone sees the device
    std::optional<Endpoint> device;
    std::map<Endpoint, std::shared_ptr<asio::ip::udp::socket>> per_peer;
    bool open = false;
    std::vector<std::pair<Endpoint, Bytes>> held;
    velm::testing::ForwarderKnobs knobs;  // drop_probability only
    velm::testing::DropRule rule;

    mutable std::mutex mutex;
    uint64_t held_total = 0;     // guarded by mutex
    uint64_t dropped_total = 0;  // guarded by mutex

    // On the strand: whether a datagram between the device and a peer is lost.
    bool lose() {
      if (!rule.drop(knobs, std::chrono::steady_clock::now())) return false;
      std::lock_guard lock(mutex);
      ++dropped_total;
      return true;
    }
  };

  static void send(const std::shared_ptr<State>& state, asio::ip::udp::socket& socket, Bytes bytes,
                   Endpoint to) {
    auto buffer = std::make_shared<Bytes>(std::move(bytes));
    socket.async_send_to(asio::buffer(*buffer), to,
                         [buffer, state](std::error_code, std::size_t) {});
  }

  // The device's datagrams to its server address go to the service.
  static asio::awaitable<void> serve_inside(std::shared_ptr<State> state) {
    Bytes buffer(65536);
    for (;;) {
      Endpoint from;
      auto [ec, n] = co_await state->inside.async_receive_from(
          asio::buffer(buffer), from, asio::experimental::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !state->inside.is_open()) co_return;
      if (ec) continue;
      state->device = from;
      send(state, state->outside, Bytes(buffer.begin(), buffer.begin() + n), state->service);
    }
  }

  // The service's datagrams go back to the device from the server address; a peer's go to the
  // device from the peer's own inside socket.
  static asio::awaitable<void> serve_outside(std::shared_ptr<State> state) {
    Bytes buffer(65536);
    for (;;) {
      Endpoint from;
      auto [ec, n] = co_await state->outside.async_receive_from(
          asio::buffer(buffer), from, asio::experimental::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !state->outside.is_open()) co_return;
      if (ec || !state->device) continue;
      Bytes bytes(buffer.begin(), buffer.begin() + n);
      if (from == state->service) {
        send(state, state->inside, std::move(bytes), *state->device);
        continue;
      }
      if (state->lose()) continue;
      auto& socket = state->per_peer[from];
      if (!socket) {
        socket = std::make_shared<asio::ip::udp::socket>(state->strand);
        socket->open(asio::ip::udp::v4());
        socket->bind(Endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        asio::co_spawn(state->strand, serve_peer(state, socket, from), asio::detached);
      }
      send(state, *socket, std::move(bytes), *state->device);
    }
  }

  // The device's datagrams to `peer`'s inside socket leave through outside() once open.
  static asio::awaitable<void> serve_peer(std::shared_ptr<State> state,
                                          std::shared_ptr<asio::ip::udp::socket> socket,
                                          Endpoint peer) {
    Bytes buffer(65536);
    for (;;) {
      Endpoint from;
      auto [ec, n] = co_await socket->async_receive_from(
          asio::buffer(buffer), from, asio::experimental::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !socket->is_open()) co_return;
      if (ec || from != state->device || state->lose()) continue;
      Bytes bytes(buffer.begin(), buffer.begin() + n);
      if (state->open) {
        send(state, state->outside, std::move(bytes), peer);
        continue;
      }
      state->held.emplace_back(peer, std::move(bytes));
      std::lock_guard lock(state->mutex);
      ++state->held_total;
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace velm::core::testing
