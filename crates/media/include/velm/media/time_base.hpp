// The media time base: one process-wide monotonic epoch, set by the first call, and whole
// microseconds since it. Every media timestamp (capture stamps, input stamps, clock probes)
// comes from it; values mean something only inside one process.
#pragma once

#include <chrono>
#include <cstdint>

namespace velm::media {

// Microseconds since the media epoch; 0 (or very close) on the first call of the process,
// never decreasing, saturating at 2^64 - 1. Any thread, never fails.
uint64_t now_us();

// Whole microseconds of `elapsed` (truncated), saturated to 0 .. 2^64 - 1.
uint64_t saturating_microseconds(std::chrono::nanoseconds elapsed);
uint64_t saturating_microseconds(std::chrono::seconds whole, std::chrono::nanoseconds rest);

// The clock that the host media thread and the viewer loop read and sleep on; tests give
// them a manual one so that pacing, repeats and periods run in virtual time.
class MediaClock {
 public:
  virtual ~MediaClock() = default;
  // Microseconds on the media time base.
  virtual uint64_t now_us() = 0;
  // Blocks the calling thread for `duration` (a manual clock advances instead).
  virtual void sleep_for(std::chrono::microseconds duration) = 0;
};

// now_us() and a real sleep; one instance for the whole process, safe from any thread.
MediaClock& system_media_clock();

}  // namespace velm::media
