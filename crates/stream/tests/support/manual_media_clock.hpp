// A media clock that moves only when a test advances it (sleeping advances it too).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "velm/media/time_base.hpp"

namespace velm::stream::testing {

// Safe from any thread: the link's datagram task reads it on a runtime thread.
class ManualMediaClock final : public media::MediaClock {
 public:
  explicit ManualMediaClock(uint64_t start_us = 1'000'000) : now_(start_us) {}

  uint64_t now_us() override { return now_.load(); }
  void sleep_for(std::chrono::microseconds duration) override { advance(duration); }

  void advance(std::chrono::microseconds by) { now_ += static_cast<uint64_t>(by.count()); }
  void set(uint64_t now_us) { now_ = now_us; }

 private:
  std::atomic<uint64_t> now_;
};

}  // namespace velm::stream::testing
