// Relay binding of one path attempt: RelayBind requests from the shared socket to the
// session's relay, with back-off, until the relay pairs this device with its peer, refuses,
// or the deadline passes. The outcome is published in a watch value.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "velm/core/router/datagram_router.hpp"
#include "velm/core/socket/demux_socket.hpp"
#include "velm/net/async/watch.hpp"
#include "velm/proto/common.pb.h"
#include "velm/proto/rendezvous.pb.h"

namespace velm::core {

// The state of an attempt's relay binding.
struct RelayOutcome {
  // Under way; also the last value when the attempt was stopped during the binding.
  struct Pending {
    friend bool operator==(const Pending&, const Pending&) = default;
  };
  // The relay paired this device with the peer: datagrams sent to `relay` reach the peer.
  struct Bound {
    UdpEndpoint relay;
    friend bool operator==(const Bound&, const Bound&) = default;
  };
  // No relay for this attempt: none usable, refused, timed out, or the binding failed.
  struct Unavailable {
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };

  std::variant<Pending, Bound, Unavailable> state;

  RelayOutcome() = default;
  RelayOutcome(Pending) {}
  RelayOutcome(Bound bound) : state(std::move(bound)) {}
  RelayOutcome(Unavailable unavailable) : state(unavailable) {}

  bool is_pending() const { return std::holds_alternative<Pending>(state); }
  bool is_unavailable() const { return std::holds_alternative<Unavailable>(state); }
  // The relay's address when Bound.
  std::optional<UdpEndpoint> bound_relay() const;

  // "Pending", "Bound(198.51.100.20:3478)" or "Unavailable".
  std::string text() const;

  friend bool operator==(const RelayOutcome&, const RelayOutcome&) = default;
};

// Durations of one binding; tests shorten them.
struct RelayTimings {
  // Tested before every try: a try that would start at or after it gives Unavailable.
  std::chrono::microseconds deadline{std::chrono::seconds(10)};
  // Per try, from the moment the request has been sent.
  std::chrono::microseconds answer_wait{std::chrono::milliseconds(400)};
  // Sleep after an unanswered try or WaitingForPeer; grows x 1.5 after each sleep up to the cap.
  std::chrono::microseconds first_backoff{std::chrono::milliseconds(100)};
  std::chrono::microseconds backoff_cap{std::chrono::milliseconds(500)};
};

// The back-off after `current`: the smaller of current x 3 / 2 and `cap`. Pure.
std::chrono::microseconds next_relay_backoff(std::chrono::microseconds current,
                                             std::chrono::microseconds cap);

// A relay's status number as the status it stands for: any number outside 0..6 counts as
// Unspecified. Pure.
proto::RelayBindStatus::Value relay_bind_status(int32_t number);

// Binds this device to `relay` with `token` and `role`: per try a fresh nonce in 1..2^64-1,
// the router's waiter registered before the request leaves, one request, an answer wait, and
// on no answer or WaitingForPeer a back-off. Leaves in `outcome`: Bound(relay) on Paired;
// Unavailable on a refusal (logged once at debug level with the status name), at the
// deadline, on a random generator failure, or when the request exceeds 1200 bytes (then
// nothing is sent); unchanged (Pending) when `stop` becomes true or its sender is dropped.
// Dropping `outcome` at the end closes the watch. Send errors are ignored. Run it as a task of
// its own on the core's runtime.
asio::awaitable<void> bind_relay(std::shared_ptr<DemuxSocket> socket,
                                 std::shared_ptr<DatagramRouter> router, UdpEndpoint relay,
                                 proto::SignedRelayToken token, proto::PeerRole::Value role,
                                 net::WatchSender<RelayOutcome> outcome,
                                 net::WatchReceiver<bool> stop, RelayTimings timings = {});

}  // namespace velm::core
