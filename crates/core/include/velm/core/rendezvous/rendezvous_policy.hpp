// The rendezvous client's rules as plain values and functions: its timings, the statuses it
// reports, how an attempt ends, the reaction to a refused registration and the delay before
// the next attempt. No I/O here; the client task calls these and tests drive them with tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velm/base/expected.hpp"
#include "velm/net/crypto/crypto_error.hpp"
#include "velm/proto/common.pb.h"
#include "velm/proto/rendezvous.pb.h"

namespace velm::core {

using Millis = std::chrono::milliseconds;

// Every time limit and delay of the rendezvous client; tests shorten them.
struct RendezvousTimings {
  Millis resolve_time{10'000};    // name resolution
  Millis handshake_time{10'000};  // QUIC handshake
  Millis answer_time{10'000};     // each answer to ClientHello and Register
  Millis keep_alive{15'000};
  Millis idle_timeout{45'000};
  Millis initial_backoff{1'000};
  Millis max_backoff{30'000};
  Millis long_attempt{60'000};   // an attempt that lived longer resets the back-off
  Millis min_retry{1'000};       // floor of a RetryAfter delay
  Millis rejected_floor{2'000};  // floor of a refusal's retry_after_ms
  Millis key_mismatch_retry{1'000};
  Millis blocked_wait{300'000};
  Millis update_wait{3'600'000};
  // How long queued messages may take to reach the service after the device was blocked.
  Millis blocked_flush{1'000};
};

// The client's state as the bridge shows it; each change is reported once.
struct RendezvousStatus {
  enum class Kind { Connecting, Online, Offline, Blocked, UpdateRequired };
  Kind kind = Kind::Connecting;
  uint64_t device_id = 0;  // Online
  Millis retry_delay{0};   // Offline

  static RendezvousStatus connecting() { return {Kind::Connecting}; }
  static RendezvousStatus online(uint64_t id) { return {Kind::Online, id}; }
  static RendezvousStatus offline(Millis delay) { return {Kind::Offline, 0, delay}; }
  static RendezvousStatus blocked() { return {Kind::Blocked}; }
  static RendezvousStatus update_required() { return {Kind::UpdateRequired}; }

  // "Connecting", "Online(123456789)", "Offline(1000 ms)", "Blocked", "UpdateRequired".
  std::string debug_text() const;
  friend bool operator==(const RendezvousStatus&, const RendezvousStatus&) = default;
};

// How an attempt ended when it did not fail with an error.
struct AttemptOutcome {
  enum class Kind { Backoff, RetryAfter, Blocked, UpdateRequired, Stop };
  Kind kind = Kind::Backoff;
  Millis delay{0};  // RetryAfter

  static AttemptOutcome backoff() { return {Kind::Backoff}; }
  static AttemptOutcome retry_after(Millis d) { return {Kind::RetryAfter, d}; }
  static AttemptOutcome blocked() { return {Kind::Blocked}; }
  static AttemptOutcome update_required() { return {Kind::UpdateRequired}; }
  static AttemptOutcome stop() { return {Kind::Stop}; }

  friend bool operator==(const AttemptOutcome&, const AttemptOutcome&) = default;
};

// A failed attempt: the failing step, with the cause behind it when there is one.
struct AttemptError {
  AttemptError(std::string context_text, std::string cause_text = {})
      : context(std::move(context_text)), cause(std::move(cause_text)) {}

  std::string context;
  std::string cause;  // empty: none

  // "{context}: {cause}", or the context alone.
  std::string message() const;
  friend bool operator==(const AttemptError&, const AttemptError&) = default;
};

// The reaction to RegisterRejected: the outcome, and whether the stored device ID must be
// forgotten first. A reason number outside the known members counts as Unspecified.
struct RejectionPlan {
  AttemptOutcome outcome;
  bool forget_device_id = false;
  proto::RegisterRejectReason::Value reason = proto::RegisterRejectReason::Unspecified;
};
RejectionPlan plan_register_rejected(int32_t raw_reason, uint32_t retry_after_ms,
                                     const RendezvousTimings& timings);

// The host part of a server text: everything before its last ':', or the whole text.
std::string_view strip_port(std::string_view server);

// A uniform draw from [low, high]; random_range in production, scripted in tests.
using RandomRange =
    std::function<velm::expected<uint64_t, net::CryptoError>(uint64_t low, uint64_t high)>;

// `d` plus a random 0 to 25 % in whole milliseconds (m = whole ms of d, extra drawn from
// 0..m/4); 0 extra when the generator fails.
Millis jittered_delay(Millis d, const RandomRange& random);

// What follows an attempt: the status to report (none for Stop), whether running sessions
// must end (Blocked), the wait, and whether the task ends.
struct WaitPlan {
  std::optional<RendezvousStatus> status;
  bool end_sessions = false;
  bool end_task = false;
  Millis delay{0};
};

// The back-off state kept across attempts.
struct Backoff {
  Millis base{1'000};
};

// Chooses the wait after an attempt that ended with `outcome` (an error counts as Backoff)
// after living `attempt_lifetime`, advancing `backoff` as the schedule demands: Backoff
// draws jittered_delay(base) (base reset to the initial value first when the attempt lived
// longer than long_attempt) and then doubles the base up to max_backoff; RetryAfter waits
// max(d, min_retry) and leaves the base alone; Blocked and UpdateRequired wait their fixed
// times; Stop ends the task.
WaitPlan plan_wait(const AttemptOutcome& outcome, Millis attempt_lifetime, Backoff& backoff,
                   const RendezvousTimings& timings, const RandomRange& random);

}  // namespace velm::core
