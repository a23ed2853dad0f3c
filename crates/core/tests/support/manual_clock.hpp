// A monotonic clock that moves only when a test advances it.
#pragma once

#include <chrono>
#include <memory>

#include "velm/core/auth/attempt_limiter.hpp"

namespace velm::core::testing {

class ManualClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Starts well away from the epoch so that "an hour ago" is a valid instant.
  ManualClock() : now_(std::make_shared<Instant>(Instant{} + std::chrono::hours(24 * 365))) {}

  Instant now() const { return *now_; }
  void advance(std::chrono::nanoseconds by) { *now_ += by; }

  // A clock function sharing this clock's time; it stays valid after the ManualClock is gone.
  MonotonicClock function() const {
    return [now = now_] { return *now; };
  }

 private:
  std::shared_ptr<Instant> now_;
};

}  // namespace velm::core::testing
