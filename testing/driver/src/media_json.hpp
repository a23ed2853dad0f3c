// The driver's media lines: viewer statistics and results, the answers to its commands and
// the media log events that tests follow, each as one JSON object on one line. `t_us` is
// CLOCK_MONOTONIC in microseconds, the clock the tests' X clients stamp with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velm/core/state/session_id.hpp"
#include "velm/proto/common.pb.h"
#include "velm/stream/viewer/run_viewer.hpp"
#include "velm/stream/viewer/viewer_options.hpp"

namespace velm::testing {

// CLOCK_MONOTONIC now, in microseconds.
uint64_t monotonic_us();

// {"viewer_stats":{"session_id":..,"latency_ms":x|null,"bitrate_bps":n,"lost_frames":n,
// "fps":x,"rtt_ms":x,"instance":n},"t_us":n}; decimals rounded to 0.001.
std::string viewer_stats_json(const core::SessionId& session_id, uint32_t instance,
                              const stream::ViewerStats& stats, uint64_t t_us);

// How run_viewer returned: {"viewer":"ended","session_id":..,"end_code":"<name>",...},
// {"viewer":"refused",..,"reason":"<text>",...} or {"viewer":"failed",..,"error":"<text>",...},
// each ending with "instance":n,"t_us":n.
std::string viewer_result_json(const core::SessionId& session_id, uint32_t instance,
                               const stream::ViewerResult& result, uint64_t t_us);

// {"action":"quality","mode":"<name>","queued":n,"t_us":n}.
std::string quality_json(proto::QualityPreference::Value mode, uint64_t queued, uint64_t t_us);
// {"action":"stop_stream","stopped":n,"t_us":n}.
std::string stop_stream_json(uint64_t stopped, uint64_t t_us);
// {"action":"second_viewer","session_id":..,"t_us":n}: the second viewer's thread started.
std::string second_viewer_json(const core::SessionId& session_id, uint64_t t_us);
// {"action":"error","command":"<line>","error":"<why>"}.
std::string command_error_json(std::string_view command, std::string_view error);

// The log record as a line when its event is one that tests follow: the message's text up to
// its first " key=" names the event, which must be, or begin with a word, "stream
// configured", "quality preference", "host", "viewer", "screen streaming stopped", "keyframe
// request" or "keyframe sent"; each key=value after it becomes a string field (a value runs
// to the next " key="). {"log":"<event>","target":..,"level":..,"t_us":n,<fields>}. None for
// any other record.
std::optional<std::string> log_event_json(std::string_view target, std::string_view level,
                                          std::string_view message, uint64_t t_us);

}  // namespace velm::testing
