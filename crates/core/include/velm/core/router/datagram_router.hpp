// The datagram router: one task that consumes the shared socket's router queue, answers
// connectivity checks of registered sessions, verifies the answers to this device's own
// checks and completes the one-shot waiters of NAT probes and relay binding. Every datagram
// it cannot use is dropped without a trace; it logs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "velm/core/socket/bounded_channel.hpp"
#include "velm/core/socket/demux_socket.hpp"
#include "velm/net/async/oneshot.hpp"
#include "velm/proto/control_datagram.pb.h"

namespace velm::core {

// One verified answer to this device's own connectivity check.
struct PathEvent {
  UdpEndpoint from;                     // the address that answered
  std::optional<UdpEndpoint> observed;  // how the peer saw this device; none when malformed
  uint64_t echoed_sent_us = 0;
  uint32_t transaction_id = 0;

  friend bool operator==(const PathEvent&, const PathEvent&) = default;
};

// A session's PathEvent channel bound: a path attempt reads events as they come, and 64
// covers the answers to every check of a round over eight candidates several times; more
// unread events mean the attempt is stuck, and dropping is then harmless.
inline constexpr std::size_t kPathEventCapacity = 64;

// A relay's answer to this device's RelayBind.
struct RelayBindAnswer {
  uint64_t nonce = 0;
  int32_t status = 0;  // RelayBindStatus, kept as the number the relay sent

  friend bool operator==(const RelayBindAnswer&, const RelayBindAnswer&) = default;
};

class DatagramRouter;

// A registration in the router's tables that removes itself when destroyed, on every way out
// (cancellation included), unless a later registration under the same key replaced it.
// Move-only.
template <class Receiver>
class RouterEntry {
 public:
  RouterEntry(RouterEntry&& other) noexcept
      : receiver_(std::move(other.receiver_)), remove_(std::move(other.remove_)) {
    other.remove_ = nullptr;
  }
  RouterEntry& operator=(RouterEntry&&) = delete;
  RouterEntry(const RouterEntry&) = delete;
  ~RouterEntry() {
    if (remove_) remove_();
  }

  Receiver& receiver() { return receiver_; }

  RouterEntry(Receiver receiver, std::function<void()> remove)
      : receiver_(std::move(receiver)), remove_(std::move(remove)) {}

 private:
  Receiver receiver_;
  std::function<void()> remove_;
};

// A waiter for a NAT probe's answer: the address the probe target saw.
using NatProbeWaiter = RouterEntry<net::OneshotReceiver<UdpEndpoint>>;
// A waiter for a relay's answer to RelayBind.
using RelayBindWaiter = RouterEntry<net::OneshotReceiver<RelayBindAnswer>>;
// A session's registration for connectivity checks; its receiver reports closed once the
// entry is gone (unregistered or replaced).
using PathCheckEntry = RouterEntry<BoundedReceiver<PathEvent>>;

// The router's tables under one mutex, which is held for one lookup, insertion or removal and
// never across a wait or a MAC computation. Every member is safe from any thread.
class DatagramRouter : public std::enable_shared_from_this<DatagramRouter> {
 public:
  explicit DatagramRouter(asio::any_io_executor executor);

  // Registers a session's check key under its session id (any length), replacing an earlier
  // registration whose receiver then sees its channel closed. From then on the router answers
  // the session's checks and forwards verified answers to the returned entry's channel.
  PathCheckEntry register_path_checks(std::span<const uint8_t> session_id,
                                      std::span<const uint8_t> check_key);
  // Removes the session's registration if there is one.
  void unregister_path_checks(std::span<const uint8_t> session_id);

  // A one-shot waiter for the NatProbeResponse with `transaction_id` that arrives from
  // exactly `target`, the address the probe is sent to. Register before sending. The waiter
  // yields the observed address, or closes without a value when the answer's address is
  // malformed. An earlier waiter under the same id is replaced and sees its channel closed.
  NatProbeWaiter register_nat_probe_waiter(uint32_t transaction_id, const UdpEndpoint& target);

  // A one-shot waiter for the RelayBindResult with `nonce` that arrives from exactly `relay`.
  RelayBindWaiter register_relay_bind_waiter(uint64_t nonce, const UdpEndpoint& relay);

  // Acts on one own control datagram from `source`: the answer to send back to `source`
  // (for a valid connectivity check of a registered session), or nothing. Waiters and
  // PathEvent channels are served on the way. Runs on the router task; tests call it directly.
  std::optional<std::vector<uint8_t>> dispatch(const UdpEndpoint& source,
                                               std::span<const uint8_t> datagram);

  // Numbers of entries (tests and diagnostics).
  std::size_t path_check_count() const;
  std::size_t nat_probe_waiter_count() const;
  std::size_t relay_bind_waiter_count() const;

 private:
  struct PathChecks {
    std::vector<uint8_t> check_key;
    BoundedSender<PathEvent> events;
    uint64_t serial;
  };
  template <class T>
  struct Waiter {
    UdpEndpoint expected_from;
    net::OneshotSender<T> sender;
    uint64_t serial;
  };

  std::optional<std::vector<uint8_t>> answer_check(const UdpEndpoint& source,
                                                   std::size_t datagram_size,
                                                   const proto::ConnectivityCheck& check);
  void verify_response(const UdpEndpoint& source, const proto::ConnectivityCheckResponse& response);
  void complete_nat_probe(const UdpEndpoint& source, const proto::NatProbeResponse& answer);
  void complete_relay_bind(const UdpEndpoint& source, const proto::RelayBindResult& answer);

  // Per-process keyed hash of the tables' keys.
  struct KeyHash {
    std::size_t operator()(const std::string& key) const;
    std::size_t operator()(uint64_t key) const;
  };

  const asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  uint64_t next_serial_ = 1;                                                // guarded by mutex_
  std::unordered_map<std::string, PathChecks, KeyHash> path_checks_;        // guarded by mutex_
  std::unordered_map<uint32_t, Waiter<UdpEndpoint>, KeyHash> nat_waiters_;  // guarded by mutex_
  std::unordered_map<uint64_t, Waiter<RelayBindAnswer>, KeyHash>
      relay_waiters_;  // guarded by mutex_
};

// Creates the router and starts its task on `executor`: it takes the queue's datagrams one
// at a time, dispatches each and sends a check's answer to its source with send_datagram_to
// (bypassing the address maps, a send error ignored) before the next. The task ends when the
// queue ends (the socket closed or gone).
std::shared_ptr<DatagramRouter> spawn_router(const asio::any_io_executor& executor,
                                             std::shared_ptr<DemuxSocket> socket,
                                             BoundedReceiver<RouterItem> queue);

}  // namespace velm::core
