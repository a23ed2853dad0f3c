#include "velm/stream/link/clock_sync.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace velm::stream {
namespace {

using Wide = __int128;

uint64_t elapsed_us(uint64_t from, uint64_t to) { return to > from ? to - from : 0; }

uint64_t as_us(std::chrono::milliseconds duration) {
  return duration.count() <= 0 ? 0 : static_cast<uint64_t>(duration.count()) * 1000;
}

}  // namespace

ClockSample clock_sample(const proto::ClockSyncRecord& response, uint64_t received_us) {
  const Wide t1 = response.request_sent_us;
  const Wide t2 = response.request_received_us;
  const Wide t3 = response.response_sent_us;
  const Wide t4 = received_us;

  // Division of a signed value truncates toward zero.
  const Wide offset = ((t2 - t1) + (t3 - t4)) / 2;
  const Wide rtt = (t4 - t1) - (t3 - t2);
  return ClockSample{
      .offset_us = static_cast<int64_t>(std::clamp<Wide>(
          offset, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max())),
      .rtt_us =
          static_cast<uint64_t>(std::clamp<Wide>(rtt, 0, std::numeric_limits<uint64_t>::max())),
  };
}

void ClockSamples::add(ClockSample sample) {
  std::lock_guard lock(mutex_);
  if (samples_.size() >= kCapacity) samples_.pop_front();
  samples_.push_back(sample);
}

std::optional<int64_t> ClockSamples::offset() const {
  std::lock_guard lock(mutex_);
  // min_element keeps the first of equal ones: the oldest.
  const auto best = std::min_element(
      samples_.begin(), samples_.end(),
      [](const ClockSample& a, const ClockSample& b) { return a.rtt_us < b.rtt_us; });
  if (best == samples_.end()) return std::nullopt;
  return best->offset_us;
}

std::vector<ClockSample> ClockSamples::samples() const {
  std::lock_guard lock(mutex_);
  return {samples_.begin(), samples_.end()};
}

std::optional<uint32_t> glass_to_glass_latency(std::optional<int64_t> offset_us, uint64_t now_us,
                                               uint32_t capture_time_us) {
  constexpr uint32_t kLimitUs = 10'000'000;
  if (!offset_us) return std::nullopt;
  const uint32_t latency = static_cast<uint32_t>(now_us) +
                           static_cast<uint32_t>(static_cast<uint64_t>(*offset_us)) -
                           capture_time_us;
  if (latency >= kLimitUs) return std::nullopt;
  return latency;
}

bool clock_probe_due(uint64_t link_start_us, std::optional<uint64_t> last_probe_us, uint64_t now_us,
                     const media::MediaTimings& timings) {
  if (!last_probe_us) return true;
  const bool young = elapsed_us(link_start_us, now_us) < as_us(timings.probe_early_phase);
  const uint64_t interval =
      as_us(young ? timings.probe_early_interval : timings.probe_late_interval);
  return elapsed_us(*last_probe_us, now_us) >= interval;
}

}  // namespace velm::stream
