#include "event_json.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include "json_line.hpp"
#include "velm/core/state/session_id.hpp"

namespace velm::testing {

std::string json_line(const Json& json) {
  const std::string dumped = json.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size());
  for (const char c : dumped) {
    // 0x7f never occurs inside a multi-byte UTF-8 sequence, nor outside strings.
    if (c == '\x7f') {
      out += "\\u007f";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// The member's name, or its number when it has none (a value from outside the enumeration).
template <class NameOf>
std::string enum_name(NameOf name_of, int value) {
  const std::string& name = name_of(value);
  return name.empty() ? std::to_string(value) : name;
}

std::string platform_name(proto::DevicePlatform::Value value) {
  return enum_name([](int v) -> const std::string& { return proto::DevicePlatform::Value_Name(v); },
                   value);
}

Json permissions_json(const proto::Permissions& p) {
  Json json;
  json["view"] = p.view();
  json["control"] = p.control();
  json["clipboard"] = p.clipboard();
  json["files"] = p.files();
  json["audio"] = p.audio();
  json["restart"] = p.restart();
  json["chat"] = p.chat();
  return json;
}

void add_snapshot(Json& json, const core::SessionSnapshot& s) {
  json["session_id"] = core::session_id_hex(s.session_id);
  json["peer_name"] = s.peer_name;
  json["sas"] = s.sas;
  json["peer_id"] = s.peer_id;
  json["role"] =
      enum_name([](int v) -> const std::string& { return proto::PeerRole::Value_Name(v); }, s.role);
  json["peer_platform"] = platform_name(s.peer_platform);
  json["path"] =
      enum_name([](int v) -> const std::string& { return proto::PathKind::Value_Name(v); }, s.path);
  json["permissions"] = permissions_json(s.permissions);
  json["by_password"] = s.by_password;
}

std::string status_name(core::RendezvousStatus::Kind kind) {
  using Kind = core::RendezvousStatus::Kind;
  switch (kind) {
    case Kind::Connecting:
      return "Connecting";
    case Kind::Online:
      return "Online";
    case Kind::Offline:
      return "Offline";
    case Kind::Blocked:
      return "Blocked";
    case Kind::UpdateRequired:
      return "UpdateRequired";
  }
  return "Unknown";
}

std::string end_code_name(proto::SessionEndCode::Value code) {
  return enum_name([](int v) -> const std::string& { return proto::SessionEndCode::Value_Name(v); },
                   code);
}

uint64_t millis(std::chrono::milliseconds d) {
  return d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
}

}  // namespace

std::string json_string(std::string_view text) { return json_line(Json(std::string(text))); }

std::string event_json(const core::EngineEvent& event) {
  using E = core::EngineEvent;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        Json json;
        if constexpr (std::is_same_v<T, E::Status>) {
          json["event"] = "Status";
          json["status"] = status_name(e.status.kind);
          if (e.status.kind == core::RendezvousStatus::Kind::Online) {
            json["device_id"] = e.status.device_id;
          }
          if (e.status.kind == core::RendezvousStatus::Kind::Offline) {
            json["retry_delay_ms"] = millis(e.status.retry_delay);
          }
        } else if constexpr (std::is_same_v<T, E::IncomingRequest>) {
          json["event"] = "IncomingRequest";
          json["session_id"] = core::session_id_hex(e.session_id);
          json["controller_id"] = e.controller_id;
          json["controller_name"] = e.controller_name;
          json["platform"] = platform_name(e.platform);
          json["requested"] = permissions_json(e.requested);
          json["sas"] = e.sas;
          json["expires_in_ms"] = millis(e.expires_in);
        } else if constexpr (std::is_same_v<T, E::IncomingWithdrawn>) {
          json["event"] = "IncomingWithdrawn";
          json["session_id"] = core::session_id_hex(e.session_id);
        } else if constexpr (std::is_same_v<T, E::AwaitingApproval>) {
          json["event"] = "AwaitingApproval";
          json["session_id"] = core::session_id_hex(e.session_id);
          json["sas"] = e.sas;
        } else if constexpr (std::is_same_v<T, E::SessionStarted>) {
          json["event"] = "SessionStarted";
          add_snapshot(json, e.snapshot);
        } else if constexpr (std::is_same_v<T, E::SessionEnded>) {
          json["event"] = "SessionEnded";
          json["session_id"] = core::session_id_hex(e.session_id);
          json["reason"] = end_code_name(e.reason);
        } else if constexpr (std::is_same_v<T, E::OneTimePasswordChanged>) {
          json["event"] = "OneTimePasswordChanged";
          json["text"] = e.text;
        } else if constexpr (std::is_same_v<T, E::ServerNotice>) {
          json["event"] = "ServerNotice";
          json["kind"] = enum_name(
              [](int v) -> const std::string& { return proto::ServerNoticeKind::Value_Name(v); },
              e.notice.kind());
          json["download_url"] = e.notice.download_url();
          json["effective_at_unix_ms"] = e.notice.effective_at_unix_ms();
        } else {
          static_assert(!sizeof(T), "every EngineEvent variant is written");
        }
        return json_line(json);
      },
      event.value);
}

std::string connect_result_json(uint64_t attempt,
                                const velm::expected<std::shared_ptr<core::SessionHandle>,
                                                     core::OutgoingConnectError>& result) {
  Json json;
  if (result) {
    json["connect"] = "ok";
    json["attempt"] = attempt;
    add_snapshot(json, core::snapshot_session(**result));
    return json_line(json);
  }
  const core::OutgoingConnectError& error = result.error();
  json["connect"] = "error";
  json["attempt"] = attempt;
  using C = core::OutgoingConnectError;
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::NotRegistered>) {
          json["case"] = "NotRegistered";
        } else if constexpr (std::is_same_v<T, C::Refused>) {
          json["case"] = "Refused";
          json["reason"] = enum_name(
              [](int v) -> const std::string& { return proto::ConnectErrorReason::Value_Name(v); },
              c.reason);
          json["retry_after_ms"] = millis(c.retry_after);
        } else if constexpr (std::is_same_v<T, C::Timeout>) {
          json["case"] = "Timeout";
        } else if constexpr (std::is_same_v<T, C::NoPath>) {
          json["case"] = "NoPath";
        } else if constexpr (std::is_same_v<T, C::AuthFailed>) {
          json["case"] = "AuthFailed";
          json["reason"] = enum_name(
              [](int v) -> const std::string& { return proto::AuthFailureReason::Value_Name(v); },
              c.reason);
          json["retry_after_ms"] = millis(c.retry_after);
          json["attempts_remaining"] = c.attempts_remaining;
        } else if constexpr (std::is_same_v<T, C::VersionIncompatible>) {
          json["case"] = "VersionIncompatible";
        } else if constexpr (std::is_same_v<T, C::Failed>) {
          json["case"] = "Failed";
          json["text"] = c.text;
        } else {
          static_assert(!sizeof(T), "every OutgoingConnectError case is written");
        }
      },
      error.value());
  json["error"] = error.debug();
  return json_line(json);
}

std::string driver_json(std::string_view what, std::string_view detail_key,
                        std::string_view detail) {
  Json json;
  json["driver"] = what;
  if (!detail_key.empty()) json[std::string(detail_key)] = detail;
  return json_line(json);
}

std::string started_json(std::optional<std::string_view> local, std::string_view key_hex) {
  Json json;
  json["driver"] = "started";
  if (local) json["local"] = *local;
  json["key"] = key_hex;
  return json_line(json);
}

std::string answer_json(const core::SessionId& session_id, bool accept, bool delivered) {
  Json json;
  json["action"] = "answer";
  json["session_id"] = core::session_id_hex(session_id);
  json["accept"] = accept;
  json["delivered"] = delivered;
  return json_line(json);
}

std::string end_all_json(std::string_view code, uint64_t count) {
  Json json;
  json["action"] = "end_all_sessions";
  json["code"] = code;
  json["count"] = count;
  return json_line(json);
}

}  // namespace velm::testing
