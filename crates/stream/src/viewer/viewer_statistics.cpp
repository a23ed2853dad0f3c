#include "velm/stream/viewer/viewer_statistics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "velm/base/log.hpp"

namespace velm::stream {
namespace {

constexpr velm::ModuleLog<"velm_stream::viewer::windows"> kLog;

// Fixed-point text with `decimals` digits, independent of the process locale.
std::string fixed(double value, int decimals) {
  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (error != std::errc()) return "?";
  return std::string(buffer, end);
}

uint64_t saturating_u64(double value) {
  if (!(value > 0)) return 0;  // negative, zero or not a number
  // 2^64 is exactly representable; anything at or above it saturates.
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

}  // namespace

bool statistics_period_due(const StatisticsPeriod& period, uint64_t now_us,
                           std::chrono::microseconds length) {
  const uint64_t elapsed = now_us > period.start_us ? now_us - period.start_us : 0;
  const auto wanted = static_cast<uint64_t>(std::max<int64_t>(length.count(), 0));
  return elapsed >= wanted;
}

ViewerStats close_statistics_period(StatisticsPeriod& period, const PeriodInputs& inputs) {
  std::sort(period.latency_samples_us.begin(), period.latency_samples_us.end());
  const double seconds =
      static_cast<double>(std::max<int64_t>(inputs.length.count(), 1)) / 1'000'000.0;

  ViewerStats stats;
  stats.fps = static_cast<float>(static_cast<double>(period.frames_presented) / seconds);
  stats.bitrate_bps = saturating_u64(static_cast<double>(inputs.received_bytes) * 8.0 / seconds);
  if (!period.latency_samples_us.empty()) {
    const uint32_t median = period.latency_samples_us[period.latency_samples_us.size() / 2];
    stats.latency_ms = static_cast<float>(static_cast<double>(median) / 1000.0);
  }
  stats.rtt_ms = static_cast<float>(static_cast<double>(inputs.rtt.count()) / 1000.0);
  stats.lost_frames = inputs.lost_frames;
  return stats;
}

std::string format_latency_text(const ViewerStats& stats) {
  if (stats.latency_ms) return fixed(*stats.latency_ms, 1) + " ms";
  return "RTT " + fixed(stats.rtt_ms, 1) + " ms";
}

std::string_view path_kind_text(proto::PathKind::Value path) {
  if (!proto::PathKind::Value_IsValid(path)) return "Unspecified";
  return proto::PathKind::Value_Name(path);
}

std::string viewer_title(std::string_view title, std::string_view peer_name,
                         const ViewerStats& stats, std::string_view path_text) {
  std::string text;
  text.append(title);
  text.append(" \u2014 ");
  text.append(peer_name);
  text.append(" \u2014 ");
  text.append(fixed(stats.fps, 0));
  text.append(" fps \u00b7 ");
  text.append(format_latency_text(stats));
  text.append(" \u00b7 ");
  text.append(fixed(static_cast<double>(stats.bitrate_bps) / 1e6, 1));
  text.append(" Mbit/s \u00b7 ");
  text.append(path_text);
  text.append(" \u00b7 lost ");
  text.append(std::to_string(stats.lost_frames));
  return text;
}

void emit_viewer_stats(const ViewerStats& stats) {
  const std::string latency =
      stats.latency_ms ? "Some(" + fixed(*stats.latency_ms, 3) + ")" : "None";
  kLog->info("viewer fps={} latency_ms={} rtt_ms={} mbps={} lost={}", fixed(stats.fps, 3), latency,
             fixed(stats.rtt_ms, 3), stats.bitrate_bps / 1'000'000, stats.lost_frames);
}

}  // namespace velm::stream
