// A session's path attempt: connectivity checks to the peer's candidates and the binding of
// the session's relay, started together. The session code reads the verified answers and the
// relay outcome from the returned PathAttempt and chooses a PathRoute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "velm/core/path/hole_punching.hpp"
#include "velm/core/path/path_route.hpp"
#include "velm/core/path/relay_binding.hpp"
#include "velm/core/router/datagram_router.hpp"
#include "velm/core/socket/demux_socket.hpp"
#include "velm/net/async/watch.hpp"
#include "velm/proto/common.pb.h"
#include "velm/proto/rendezvous.pb.h"

namespace velm::core {

// At most this many peer addresses are checked.
inline constexpr std::size_t kMaxPeerAddresses = 16;

// What an attempt uses of the core: the runtime its tasks run on, the shared socket and the
// router that feeds it.
struct PathServices {
  asio::any_io_executor executor;
  std::shared_ptr<DemuxSocket> socket;
  std::shared_ptr<DatagramRouter> router;
};

// The offer's data for one attempt (from a PeerOffer or an IncomingConnection).
struct PathAttemptParams {
  std::optional<proto::RelayAllocation> relay;
  std::vector<uint8_t> session_id;  // 16 bytes in practice
  std::vector<uint8_t> check_key;
  std::vector<proto::Candidate> peer_candidates;
  proto::PeerRole::Value role = proto::PeerRole::Controller;
};

// Durations of an attempt's tasks; tests shorten them.
struct PathAttemptTimings {
  RelayTimings relay;
};

// The addresses to check: candidates with a 4-byte IP other than 0.0.0.0 and a port in
// 1..65535 (others, IPv6 included, skipped), stably sorted by priority, highest first, each
// address kept at its first place only, at most kMaxPeerAddresses. Pure.
std::vector<UdpEndpoint> peer_addresses_of(std::span<const proto::Candidate> candidates);

// The relay's address: the allocation's endpoint's udp_address when it has a 4-byte IP and a
// port of at most 65535; none otherwise (an IPv6 relay address included). Pure.
std::optional<UdpEndpoint> relay_address_of(const std::optional<proto::RelayAllocation>& relay);

// A started attempt, owned by the session code. Holds the session's router registration:
// the router answers the peer's checks and forwards verified answers while the attempt (or
// a moved-to copy) lives and release_path_checks() has not been called. Movable; its members
// are used by one task at a time. Dropping it does not stop the tasks (the stop signal does).
class PathAttempt {
 public:
  PathAttempt(PathAttempt&&) noexcept = default;
  PathAttempt& operator=(PathAttempt&&) noexcept = default;
  PathAttempt(const PathAttempt&) = delete;
  PathAttempt& operator=(const PathAttempt&) = delete;
  ~PathAttempt() = default;

  // The relay's address when the allocation names a usable one (set even without a token).
  const std::optional<UdpEndpoint>& relay_address() const { return relay_address_; }

  // The relay binding's state: Pending at the start; closed once the binding side is gone.
  net::WatchReceiver<RelayOutcome>& relay_outcome() { return relay_outcome_; }

  // The addresses the check task was given, in sending order (empty: no checks sent).
  const std::vector<UdpEndpoint>& peer_addresses() const { return peer_addresses_; }

  // The next verified answer to one of this attempt's own checks: its transaction ID and send
  // time must belong to a check this attempt sent to exactly the answer's source. Answers
  // that fail this are dropped. nullopt once the router entry is gone (released, or replaced
  // by a later registration of the session). Cancellation throws operation_aborted and loses
  // no event.
  asio::awaitable<std::optional<PathEvent>> next_event();

  // As next_event, without waiting: nullopt when no matching event is queued.
  std::optional<PathEvent> try_next_event();

  // Removes the session's router entry now (the destructor does the same): the router stops
  // answering the peer's checks and next_event reports the end. Idempotent. Not while a
  // next_event of this attempt is waiting.
  void release_path_checks();

  // True while this attempt holds its router entry.
  bool holds_path_checks() const { return entry_ != nullptr; }

 private:
  friend PathAttempt start_path_attempt(const PathServices& services,
                                        const PathAttemptParams& params,
                                        net::WatchReceiver<bool> stop,
                                        const PathAttemptTimings& timings);

  PathAttempt(std::optional<UdpEndpoint> relay_address, std::unique_ptr<PathCheckEntry> entry,
              std::shared_ptr<SentChecks> sent, net::WatchReceiver<RelayOutcome> relay_outcome,
              std::vector<UdpEndpoint> peer_addresses);

  bool belongs_here(const PathEvent& event) const;

  std::optional<UdpEndpoint> relay_address_;
  std::unique_ptr<PathCheckEntry> entry_;  // null once released
  std::shared_ptr<SentChecks> sent_;       // written by the check task
  net::WatchReceiver<RelayOutcome> relay_outcome_;
  std::vector<UdpEndpoint> peer_addresses_;
};

// Registers the session with the router first (so the first answers and the peer's own checks
// find it), then starts send_connectivity_checks on the usable peer addresses (none: no check
// task) and bind_relay on the relay address when the allocation has one and a token (else the
// outcome is Unavailable at once and `stop` is dropped). Returns at once; never fails, logs
// nothing. The tasks keep their own copies and end by themselves or when `stop` becomes true
// or its sender is dropped. Call it on the core's runtime (from any thread of it).
PathAttempt start_path_attempt(const PathServices& services, const PathAttemptParams& params,
                               net::WatchReceiver<bool> stop,
                               const PathAttemptTimings& timings = {});

}  // namespace velm::core
