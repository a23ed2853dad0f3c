// Connectivity checks of one path attempt: MAC-protected checks from the shared socket to each
// peer address on a fixed schedule, which opens this device's NAT mappings towards the peer.
// The answers are not read here: the router verifies them and hands them to the attempt.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "velm/core/socket/demux_socket.hpp"
#include "velm/net/async/watch.hpp"
#include "velm/proto/common.pb.h"

namespace velm::core {

// Offsets of the checks to one address, from the task's start.
inline constexpr std::array<std::chrono::milliseconds, 5> kCheckOffsets{
    std::chrono::milliseconds(0), std::chrono::milliseconds(50), std::chrono::milliseconds(150),
    std::chrono::milliseconds(350), std::chrono::milliseconds(750)};
// Address i's checks leave i times this later than the first address's.
inline constexpr std::chrono::milliseconds kCheckStagger{10};
// An entry later than this ends the task; this offset itself is still sent.
inline constexpr std::chrono::milliseconds kLatestCheckOffset{2500};
// Zero bytes in every check, so that the peer's answer is never longer than the check.
inline constexpr std::size_t kCheckPaddingLength = 24;

// One scheduled check: when (from the task's start) and where.
struct CheckScheduleEntry {
  std::chrono::milliseconds offset{0};
  UdpEndpoint destination;

  friend bool operator==(const CheckScheduleEntry&, const CheckScheduleEntry&) = default;
};

// The checks to send, in sending order: for address i (from 0) and each offset o of
// kCheckOffsets the entry i x kCheckStagger + o, stably sorted by offset so that equal offsets
// keep the lower address index first. Entries past kLatestCheckOffset are left out. Pure.
std::vector<CheckScheduleEntry> build_check_schedule(std::span<const UdpEndpoint> peers);

// One check that left (or was handed to the socket): the task records it just before the
// send, so that even an instant answer finds it.
struct SentCheck {
  uint32_t transaction_id = 0;
  UdpEndpoint destination;
  uint64_t sent_us = 0;                          // as carried in the check
  std::chrono::steady_clock::time_point moment;  // the task's clock when it took sent_us

  friend bool operator==(const SentCheck&, const SentCheck&) = default;
};

// The checks one attempt has sent, shared between its check task (writer) and the attempt
// (reader), so that only answers to this attempt's own checks count. At most one entry per
// schedule entry (80 with 16 addresses). Every member is safe from any thread.
class SentChecks {
 public:
  void record(const SentCheck& check);
  // True when a check with this transaction ID and send time went to exactly `answered_from`
  // (an IPv4-mapped IPv6 address counts as its IPv4 address).
  bool matches(uint32_t transaction_id, uint64_t sent_us, const UdpEndpoint& answered_from) const;
  std::vector<SentCheck> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<SentCheck> checks_;  // guarded by mutex_
};

// The check task's time source. The default reads the steady clock and waits on an asio
// timer; tests substitute a virtual clock. `sleep_until` must honour cancellation.
struct CheckClock {
  using Instant = std::chrono::steady_clock::time_point;
  std::function<Instant()> now;
  std::function<asio::awaitable<void>(Instant)> sleep_until;

  static CheckClock steady();
};

// What the check task reports beside the wire, and its clock.
struct CheckTaskOptions {
  std::shared_ptr<SentChecks> sent;  // none: nothing recorded
  CheckClock clock = CheckClock::steady();
};

// Sends the checks of build_check_schedule(peers) from `socket`, each at the start instant
// plus its offset (absolute moments, so a slow send does not shift later checks), each with a
// fresh random transaction ID, its own send time in microseconds since the start (saturating),
// the request MAC over `check_key` and 24 zero bytes of padding. Ends when the schedule is
// done, at once when `stop` becomes true or its sender is dropped, or when the random
// generator fails. A check that cannot be encoded is skipped; send errors are ignored.
// Returns nothing and logs nothing. Run it as a task of its own on the core's runtime.
asio::awaitable<void> send_connectivity_checks(
    std::shared_ptr<DemuxSocket> socket, std::vector<uint8_t> session_id,
    std::vector<uint8_t> check_key, proto::PeerRole::Value role, std::vector<UdpEndpoint> peers,
    net::WatchReceiver<bool> stop, CheckTaskOptions options = {});

}  // namespace velm::core
