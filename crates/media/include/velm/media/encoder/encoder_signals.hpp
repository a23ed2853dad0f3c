// What the encoder (host media thread) and its output thread share: input credits and the
// frames in flight, under two locks that are never held together, and the output thread's
// end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "velm/media/media_error.hpp"

namespace velm::media {

// One frame given to the transform and not yet come out. Both times on the encoder's
// clock (the media time base unless a test gives another).
struct InFlightEntry {
  uint64_t capture_us = 0;
  uint64_t submit_us = 0;
  friend bool operator==(const InFlightEntry&, const InFlightEntry&) = default;
};

// How the output thread ended.
enum class EncoderOutputEnd : uint8_t {
  Running,  // not ended
  Quiet,    // the transform was shut down, or the receiver of the frames is gone
  Failed,   // an output could not be read; `output_failure` tells why
};

// Thread-safe. Credits and the output's end share one lock and its condition variable; the
// in-flight list has its own lock.
class EncoderSignals {
 public:
  enum class CreditWait : uint8_t { Taken, TimedOut, OutputEnded };

  // Output thread: the transform asked for one more input. Wakes a waiting submitter.
  void add_credit();

  // Takes one credit, waiting at most `wait` for one; the credits are unchanged unless the
  // result is Taken. OutputEnded as soon as the output thread has ended.
  CreditWait take_credit(std::chrono::nanoseconds wait);

  uint32_t credits() const;

  // In-flight list, oldest first.
  void push_in_flight(InFlightEntry entry);
  std::optional<InFlightEntry> pop_oldest_in_flight();
  // Undoes the last push (a submission that failed).
  void drop_newest_in_flight();
  std::vector<InFlightEntry> in_flight() const;
  // Removes every entry submitted at least `expiry_us` before `now_us` (a frame the
  // transform swallowed) and gives them back.
  std::vector<InFlightEntry> expire_in_flight(uint64_t now_us, uint64_t expiry_us);
  // True when nothing is in flight.
  bool in_flight_empty() const;

  // Output thread, once, as it ends: Quiet, or Failed with the error. Wakes every waiter.
  void mark_output_ended(EncoderOutputEnd end, std::optional<MediaError> failure = std::nullopt);
  EncoderOutputEnd output_end() const;
  std::optional<MediaError> output_failure() const;
  // Waits at most `wait` for the output thread's end; true when it has ended.
  bool wait_output_end(std::chrono::nanoseconds wait) const;

 private:
  mutable std::mutex credits_mutex_;
  mutable std::condition_variable credits_changed_;
  uint32_t credits_ = 0;                              // guarded by credits_mutex_
  EncoderOutputEnd end_ = EncoderOutputEnd::Running;  // guarded by credits_mutex_
  std::optional<MediaError> failure_;                 // guarded by credits_mutex_

  mutable std::mutex in_flight_mutex_;
  std::deque<InFlightEntry> in_flight_;  // guarded by in_flight_mutex_
};

}  // namespace velm::media
