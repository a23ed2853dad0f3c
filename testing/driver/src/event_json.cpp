#include "event_json.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include "velm/core/state/session_id.hpp"

namespace velm::testing {
namespace {

// Builds one flat JSON object, fields in the order added.
class JsonObject {
 public:
  JsonObject& text(std::string_view key, std::string_view value) {
    return raw(key, json_string(value));
  }
  JsonObject& number(std::string_view key, uint64_t value) {
    return raw(key, std::to_string(value));
  }
  JsonObject& boolean(std::string_view key, bool value) {
    return raw(key, value ? "true" : "false");
  }
  JsonObject& raw(std::string_view key, std::string_view json) {
    out_ += out_.empty() ? "{" : ",";
    out_ += json_string(key);
    out_ += ':';
    out_ += json;
    return *this;
  }
  std::string done() { return out_.empty() ? "{}" : out_ + "}"; }

 private:
  std::string out_;
};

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

std::string permissions_json(const proto::Permissions& p) {
  return JsonObject()
      .boolean("view", p.view())
      .boolean("control", p.control())
      .boolean("clipboard", p.clipboard())
      .boolean("files", p.files())
      .boolean("audio", p.audio())
      .boolean("restart", p.restart())
      .boolean("chat", p.chat())
      .done();
}

void add_snapshot(JsonObject& json, const core::SessionSnapshot& s) {
  json.text("session_id", core::session_id_hex(s.session_id))
      .text("peer_name", s.peer_name)
      .text("sas", s.sas)
      .number("peer_id", s.peer_id)
      .text("role",
            enum_name([](int v) -> const std::string& { return proto::PeerRole::Value_Name(v); },
                      s.role))
      .text("peer_platform", platform_name(s.peer_platform))
      .text("path",
            enum_name([](int v) -> const std::string& { return proto::PathKind::Value_Name(v); },
                      s.path))
      .raw("permissions", permissions_json(s.permissions))
      .boolean("by_password", s.by_password);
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

std::string json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string event_json(const core::EngineEvent& event) {
  using E = core::EngineEvent;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        JsonObject json;
        if constexpr (std::is_same_v<T, E::Status>) {
          json.text("event", "Status").text("status", status_name(e.status.kind));
          if (e.status.kind == core::RendezvousStatus::Kind::Online) {
            json.number("device_id", e.status.device_id);
          }
          if (e.status.kind == core::RendezvousStatus::Kind::Offline) {
            json.number("retry_delay_ms", millis(e.status.retry_delay));
          }
        } else if constexpr (std::is_same_v<T, E::IncomingRequest>) {
          json.text("event", "IncomingRequest")
              .text("session_id", core::session_id_hex(e.session_id))
              .number("controller_id", e.controller_id)
              .text("controller_name", e.controller_name)
              .text("platform", platform_name(e.platform))
              .raw("requested", permissions_json(e.requested))
              .text("sas", e.sas)
              .number("expires_in_ms", millis(e.expires_in));
        } else if constexpr (std::is_same_v<T, E::IncomingWithdrawn>) {
          json.text("event", "IncomingWithdrawn")
              .text("session_id", core::session_id_hex(e.session_id));
        } else if constexpr (std::is_same_v<T, E::AwaitingApproval>) {
          json.text("event", "AwaitingApproval")
              .text("session_id", core::session_id_hex(e.session_id))
              .text("sas", e.sas);
        } else if constexpr (std::is_same_v<T, E::SessionStarted>) {
          json.text("event", "SessionStarted");
          add_snapshot(json, e.snapshot);
        } else if constexpr (std::is_same_v<T, E::SessionEnded>) {
          json.text("event", "SessionEnded")
              .text("session_id", core::session_id_hex(e.session_id))
              .text("reason", end_code_name(e.reason));
        } else if constexpr (std::is_same_v<T, E::OneTimePasswordChanged>) {
          json.text("event", "OneTimePasswordChanged").text("text", e.text);
        } else if constexpr (std::is_same_v<T, E::ServerNotice>) {
          json.text("event", "ServerNotice")
              .text("kind", enum_name(
                                [](int v) -> const std::string& {
                                  return proto::ServerNoticeKind::Value_Name(v);
                                },
                                e.notice.kind()))
              .text("download_url", e.notice.download_url())
              .number("effective_at_unix_ms", e.notice.effective_at_unix_ms());
        } else {
          static_assert(!sizeof(T), "every EngineEvent variant is written");
        }
        return json.done();
      },
      event.value);
}

std::string connect_result_json(uint64_t attempt,
                                const velm::expected<std::shared_ptr<core::SessionHandle>,
                                                     core::OutgoingConnectError>& result) {
  JsonObject json;
  if (result) {
    json.text("connect", "ok").number("attempt", attempt);
    add_snapshot(json, core::snapshot_session(**result));
    return json.done();
  }
  const core::OutgoingConnectError& error = result.error();
  json.text("connect", "error").number("attempt", attempt);
  using C = core::OutgoingConnectError;
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::NotRegistered>) {
          json.text("case", "NotRegistered");
        } else if constexpr (std::is_same_v<T, C::Refused>) {
          json.text("case", "Refused")
              .text("reason", enum_name(
                                  [](int v) -> const std::string& {
                                    return proto::ConnectErrorReason::Value_Name(v);
                                  },
                                  c.reason))
              .number("retry_after_ms", millis(c.retry_after));
        } else if constexpr (std::is_same_v<T, C::Timeout>) {
          json.text("case", "Timeout");
        } else if constexpr (std::is_same_v<T, C::NoPath>) {
          json.text("case", "NoPath");
        } else if constexpr (std::is_same_v<T, C::AuthFailed>) {
          json.text("case", "AuthFailed")
              .text("reason", enum_name(
                                  [](int v) -> const std::string& {
                                    return proto::AuthFailureReason::Value_Name(v);
                                  },
                                  c.reason))
              .number("retry_after_ms", millis(c.retry_after))
              .number("attempts_remaining", c.attempts_remaining);
        } else if constexpr (std::is_same_v<T, C::VersionIncompatible>) {
          json.text("case", "VersionIncompatible");
        } else if constexpr (std::is_same_v<T, C::Failed>) {
          json.text("case", "Failed").text("text", c.text);
        } else {
          static_assert(!sizeof(T), "every OutgoingConnectError case is written");
        }
      },
      error.value());
  json.text("error", error.debug());
  return json.done();
}

}  // namespace velm::testing
