// The viewer's statistics period: what the loop counts while a period runs, and the pure rules
// that turn it into a ViewerStats record, the log event and the window title when it closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velm/proto/common.pb.h"
#include "velm/stream/viewer/viewer_options.hpp"

namespace velm::stream {

// Owned by the viewer loop; the received-bytes counter lives in the link.
struct StatisticsPeriod {
  uint64_t start_us = 0;  // on the viewer's media clock
  uint64_t frames_presented = 0;
  std::vector<uint32_t> latency_samples_us;  // in the order taken
};

// What the period's close reads from outside the period.
struct PeriodInputs {
  std::chrono::microseconds length{0};  // since the period started; at least a second
  uint64_t received_bytes = 0;          // video datagram bytes of the period
  uint64_t lost_frames = 0;             // the reassembler's cumulative count
  std::chrono::microseconds rtt{0};     // the connection's current estimate
};

// True once at least `period` has passed since the period started (a clock that went back
// counts as no time).
bool statistics_period_due(const StatisticsPeriod& period, uint64_t now_us,
                           std::chrono::microseconds length);

// The record of a closing period: fps and bit rate per second of its length (the bit rate
// saturated to 64 bits), the upper median of its latency samples, the given loss and RTT.
// Sorts the period's samples. A zero length counts as one microsecond.
ViewerStats close_statistics_period(StatisticsPeriod& period, const PeriodInputs& inputs);

// "12.3 ms" when the period has a latency, else "RTT 12.3 ms".
std::string format_latency_text(const ViewerStats& stats);

// The member name of `path` ("DirectLan"); "Unspecified" for a value outside the enumeration.
std::string_view path_kind_text(proto::PathKind::Value path);

// "{title} — {peer} — {fps} fps · {latency} · {Mbit/s} Mbit/s · {path} · lost {lost}".
std::string viewer_title(std::string_view title, std::string_view peer_name,
                         const ViewerStats& stats, std::string_view path_text);

// The "viewer" log event at information level with fps, latency_ms, rtt_ms, mbps and lost.
void emit_viewer_stats(const ViewerStats& stats);

}  // namespace velm::stream
