// A MediaClock that moves only when something advances it: sleeping advances it at once, so
// code that sleeps and reads the clock runs in virtual time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "velm/media/time_base.hpp"

namespace velm::media::testing {

// Thread-safe.
class ManualMediaClock final : public MediaClock {
 public:
  // Starts well after 0 so that "a second ago" is a valid time.
  explicit ManualMediaClock(uint64_t start_us = 1'000'000'000) : now_(start_us) {}

  uint64_t now_us() override { return now_.load(); }
  // Advances by `duration` instead of blocking.
  void sleep_for(std::chrono::microseconds duration) override { advance(duration); }

  void advance(std::chrono::microseconds by) {
    if (by.count() > 0) now_ += static_cast<uint64_t>(by.count());
  }

 private:
  std::atomic<uint64_t> now_;
};

}  // namespace velm::media::testing
