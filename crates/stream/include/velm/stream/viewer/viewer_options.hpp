// What the caller of run_viewer chooses, and the statistics record the viewer reports once a
// period.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velm::stream {

// One statistics period of a viewer.
struct ViewerStats {
  // Median glass-to-glass latency of the period; none when the period took no sample.
  std::optional<float> latency_ms;
  uint64_t bitrate_bps = 0;  // received video bits per second over the period
  uint64_t lost_frames = 0;  // frames given up since the viewer started (cumulative)
  float fps = 0;             // frames presented per second over the period
  float rtt_ms = 0;          // the connection's round-trip estimate when the period closed
  friend bool operator==(const ViewerStats&, const ViewerStats&) = default;
};

// Called on the viewer thread once per period; it stalls the viewer while it runs.
using ViewerStatsCallback = std::function<void(const ViewerStats&)>;

struct ViewerOptions {
  std::string title = "VelmoraDesk";  // the window title's first part
  // The viewer ends itself as if its window had been closed once this much time has passed
  // since its loop started; none: no limit.
  std::optional<std::chrono::nanoseconds> max_duration;
  std::shared_ptr<const ViewerStatsCallback> on_stats;
  // Both ends read one clock: latency comes straight from the capture stamps, without the
  // clock-sync offset.
  bool same_clock = false;
};

}  // namespace velm::stream
