// Plain value mirrors of the bridge's records, field for field in the records' order. Equal
// when of the same kind with equal fields; u64 fields are held exactly; optional fields are
// absent or present.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velm::bridge_client {

struct BridgeConfig {
  std::string data_dir;
  std::string server;
  std::string server_key;
  std::string device_name;
  std::string locale;
  bool accept_incoming = false;
  bool allow_approval = false;
  bool relay_only = false;
  bool operator==(const BridgeConfig&) const = default;
};

struct BridgePermissions {
  bool view = false;
  bool control = false;
  bool clipboard = false;
  bool files = false;
  bool audio = false;
  bool restart = false;
  bool chat = false;
  bool operator==(const BridgePermissions&) const = default;
};

struct BridgeSession {
  std::string session_id;
  std::string role;
  std::string peer_id;
  std::string peer_name;
  std::string platform;
  BridgePermissions permissions;
  std::string path;
  std::string sas;
  bool via_password = false;
  bool operator==(const BridgeSession&) const = default;
};

namespace status {
struct Connecting {
  bool operator==(const Connecting&) const = default;
};
struct Online {
  std::string device_id;
  bool operator==(const Online&) const = default;
};
struct Offline {
  uint64_t retry_in_ms = 0;
  bool operator==(const Offline&) const = default;
};
struct Blocked {
  bool operator==(const Blocked&) const = default;
};
struct UpdateRequired {
  bool operator==(const UpdateRequired&) const = default;
};
}  // namespace status

// Variants in the bridge's order: the index of the held alternative is the variant number.
using BridgeStatus = std::variant<status::Connecting, status::Online, status::Offline,
                                  status::Blocked, status::UpdateRequired>;

namespace event {
struct Status {
  BridgeStatus status;
  bool operator==(const Status&) const = default;
};
struct IncomingRequest {
  std::string session_id;
  std::string controller_id;
  std::string controller_name;
  std::string platform;
  BridgePermissions requested;
  std::string sas;
  uint64_t expires_in_ms = 0;
  bool operator==(const IncomingRequest&) const = default;
};
struct IncomingWithdrawn {
  std::string session_id;
  bool operator==(const IncomingWithdrawn&) const = default;
};
struct AwaitingApproval {
  std::string session_id;
  std::string sas;
  bool operator==(const AwaitingApproval&) const = default;
};
struct SessionStarted {
  BridgeSession session;
  bool operator==(const SessionStarted&) const = default;
};
struct SessionEnded {
  std::string session_id;
  std::string reason;
  bool operator==(const SessionEnded&) const = default;
};
struct VideoSize {
  std::string session_id;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const VideoSize&) const = default;
};
struct CursorShape {
  std::string session_id;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t hotspot_x = 0;
  uint32_t hotspot_y = 0;
  std::vector<uint8_t> rgba;
  bool operator==(const CursorShape&) const = default;
};
struct CursorPosition {
  std::string session_id;
  double fx = 0;
  double fy = 0;
  bool visible = false;
  bool operator==(const CursorPosition&) const = default;
};
struct Stats {
  std::string session_id;
  float fps = 0;
  uint32_t bitrate_kbps = 0;
  std::optional<float> latency_ms;
  float rtt_ms = 0;
  uint64_t lost_frames = 0;
  bool operator==(const Stats&) const = default;
};
struct ShareScreen {
  std::string session_id;
  bool operator==(const ShareScreen&) const = default;
};
struct OneTimePasswordChanged {
  std::string password;
  bool operator==(const OneTimePasswordChanged&) const = default;
};
}  // namespace event

using BridgeEvent =
    std::variant<event::Status, event::IncomingRequest, event::IncomingWithdrawn,
                 event::AwaitingApproval, event::SessionStarted, event::SessionEnded,
                 event::VideoSize, event::CursorShape, event::CursorPosition, event::Stats,
                 event::ShareScreen, event::OneTimePasswordChanged>;

namespace connect_error {
struct NotRegistered {
  bool operator==(const NotRegistered&) const = default;
};
struct Refused {
  std::string reason;
  bool operator==(const Refused&) const = default;
};
struct Timeout {
  bool operator==(const Timeout&) const = default;
};
struct NoPath {
  bool operator==(const NoPath&) const = default;
};
struct AuthFailed {
  std::string reason;
  uint64_t retry_after_ms = 0;
  uint32_t attempts_remaining = 0;
  bool operator==(const AuthFailed&) const = default;
};
struct VersionIncompatible {
  bool operator==(const VersionIncompatible&) const = default;
};
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
};
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
}  // namespace connect_error

using BridgeConnectError =
    std::variant<connect_error::NotRegistered, connect_error::Refused, connect_error::Timeout,
                 connect_error::NoPath, connect_error::AuthFailed,
                 connect_error::VersionIncompatible, connect_error::Failed,
                 connect_error::Cancelled>;

}  // namespace velm::bridge_client
