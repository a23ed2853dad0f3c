#include "media_json.hpp"

#include <time.h>

#include <array>
#include <cmath>
#include <type_traits>
#include <variant>

#include "json_line.hpp"

namespace velm::testing {
namespace {

constexpr std::array<std::string_view, 7> kFollowedEvents = {
    "stream configured",        "quality preference", "host",          "viewer",
    "screen streaming stopped", "keyframe request",   "keyframe sent",
};

double rounded(double value) { return std::round(value * 1000) / 1000; }

bool is_key_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// The length of the key that starts at `at` when it is followed by '=', else 0.
size_t key_length_at(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && is_key_char(text[end])) ++end;
  if (end == at || end >= text.size() || text[end] != '=') return 0;
  return end - at;
}

// The index of the next " key=" at or after `from`, or npos.
size_t next_field(std::string_view text, size_t from) {
  for (size_t at = text.find(' ', from); at != std::string_view::npos;
       at = text.find(' ', at + 1)) {
    if (key_length_at(text, at + 1) > 0) return at;
  }
  return std::string_view::npos;
}

bool followed(std::string_view event) {
  for (const std::string_view name : kFollowedEvents) {
    if (event == name) return true;
    if (event.size() > name.size() && event.substr(0, name.size()) == name &&
        event[name.size()] == ' ') {
      return true;
    }
  }
  return false;
}

Json session_fields(const core::SessionId& session_id) {
  Json json;
  json["session_id"] = core::session_id_hex(session_id);
  return json;
}

}  // namespace

uint64_t monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

std::string viewer_stats_json(const core::SessionId& session_id, uint32_t instance,
                              const stream::ViewerStats& stats, uint64_t t_us) {
  Json inner = session_fields(session_id);
  inner["latency_ms"] = stats.latency_ms ? Json(rounded(*stats.latency_ms)) : Json(nullptr);
  inner["bitrate_bps"] = stats.bitrate_bps;
  inner["lost_frames"] = stats.lost_frames;
  inner["fps"] = rounded(stats.fps);
  inner["rtt_ms"] = rounded(stats.rtt_ms);
  inner["instance"] = instance;
  Json json;
  json["viewer_stats"] = std::move(inner);
  json["t_us"] = t_us;
  return json_line(json);
}

std::string viewer_result_json(const core::SessionId& session_id, uint32_t instance,
                               const stream::ViewerResult& result, uint64_t t_us) {
  Json json;
  if (!result) {
    json["viewer"] = "failed";
    json["session_id"] = core::session_id_hex(session_id);
    json["error"] = result.error().message();
  } else if (const auto* code = std::get_if<core::SessionEndCode>(&*result)) {
    json["viewer"] = "ended";
    json["session_id"] = core::session_id_hex(session_id);
    const std::string& name = proto::SessionEndCode::Value_Name(*code);
    json["end_code"] = name.empty() ? std::to_string(static_cast<int>(*code)) : name;
  } else {
    json["viewer"] = "refused";
    json["session_id"] = core::session_id_hex(session_id);
    json["reason"] =
        std::string(stream::viewer_refusal_text(std::get<stream::ViewerRefusal>(*result)));
  }
  json["instance"] = instance;
  json["t_us"] = t_us;
  return json_line(json);
}

std::string quality_json(proto::QualityPreference::Value mode, uint64_t queued, uint64_t t_us) {
  Json json;
  json["action"] = "quality";
  json["mode"] = proto::QualityPreference::Value_Name(mode);
  json["queued"] = queued;
  json["t_us"] = t_us;
  return json_line(json);
}

std::string stop_stream_json(uint64_t stopped, uint64_t t_us) {
  Json json;
  json["action"] = "stop_stream";
  json["stopped"] = stopped;
  json["t_us"] = t_us;
  return json_line(json);
}

std::string second_viewer_json(const core::SessionId& session_id, uint64_t t_us) {
  Json json;
  json["action"] = "second_viewer";
  json["session_id"] = core::session_id_hex(session_id);
  json["t_us"] = t_us;
  return json_line(json);
}

std::string command_error_json(std::string_view command, std::string_view error) {
  Json json;
  json["action"] = "error";
  json["command"] = command;
  json["error"] = error;
  return json_line(json);
}

std::optional<std::string> log_event_json(std::string_view target, std::string_view level,
                                          std::string_view message, uint64_t t_us) {
  size_t field = next_field(message, 0);
  const std::string_view event = message.substr(0, field);
  if (!followed(event)) return std::nullopt;
  Json json;
  json["log"] = event;
  json["target"] = target;
  json["level"] = level;
  json["t_us"] = t_us;
  while (field != std::string_view::npos) {
    const size_t key_at = field + 1;
    const size_t key_length = key_length_at(message, key_at);
    const size_t value_at = key_at + key_length + 1;
    const size_t next = next_field(message, value_at);
    const std::string key(message.substr(key_at, key_length));
    // A field may not take the place of the line's own members.
    if (!json.contains(key)) {
      json[key] = message.substr(value_at, next == std::string_view::npos ? next : next - value_at);
    }
    field = next;
  }
  return json_line(json);
}

}  // namespace velm::testing
