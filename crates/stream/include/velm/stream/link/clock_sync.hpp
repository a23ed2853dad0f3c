// The viewer's estimate of the host's clock: ClockSync probes answered by the host give one
// sample each (offset and round-trip time); the sample with the smallest round trip is the
// most trustworthy offset. Pure rules plus the shared sample list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "velm/media/media_timings.hpp"
#include "velm/proto/media_datagram.hpp"

namespace velm::stream {

// One answered probe, in microseconds.
struct ClockSample {
  int64_t offset_us = 0;  // host clock minus viewer clock
  uint64_t rtt_us = 0;
  friend bool operator==(const ClockSample&, const ClockSample&) = default;
};

// The sample of a response whose request left at t1 (viewer), reached the host at t2, was
// answered at t3 (host) and arrived at `received_us` = t4 (viewer): offset
// ((t2 - t1) + (t3 - t4)) / 2 rounded toward zero, round trip (t4 - t1) - (t3 - t2); both
// computed in 128 bits, the offset clamped to 64 signed bits, the round trip to 0 .. 2^64 - 1.
ClockSample clock_sample(const proto::ClockSyncRecord& response, uint64_t received_us);

// The last 16 samples, oldest first, behind their own mutex; shared by the link's datagram
// task (which adds) and the viewer loop (which reads). Safe from any thread.
class ClockSamples {
 public:
  static constexpr size_t kCapacity = 16;

  // Appends `sample`, dropping the oldest when 16 are held.
  void add(ClockSample sample);
  // The offset of the sample with the smallest round trip (the oldest of equal ones); none
  // before the first sample.
  std::optional<int64_t> offset() const;
  // A copy, oldest first.
  std::vector<ClockSample> samples() const;

 private:
  mutable std::mutex mutex_;
  std::deque<ClockSample> samples_;  // guarded by mutex_
};

// Glass-to-glass latency of a frame captured at `capture_time_us` (low 32 bits of the host's
// clock) and presented at `now_us` (viewer clock), in wrapping 32-bit arithmetic. None
// without an offset, and for 10 s or more, which includes a capture the estimate places in
// the future (its difference wraps to a huge value).
std::optional<uint32_t> glass_to_glass_latency(std::optional<int64_t> offset_us, uint64_t now_us,
                                               uint32_t capture_time_us);

// Whether a clock probe is due at `now_us`: at once when none was sent, then every
// probe_early_interval while the link is younger than probe_early_phase, then every
// probe_late_interval.
bool clock_probe_due(uint64_t link_start_us, std::optional<uint64_t> last_probe_us, uint64_t now_us,
                     const media::MediaTimings& timings);

}  // namespace velm::stream
