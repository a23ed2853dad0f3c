#include "record_codec.hpp"

#include "velm/bridge/strict_decode.hpp"

namespace velm::bridge_client {
namespace {

template <class... T>
struct Overloaded : T... {
  using T::operator()...;
};
template <class... T>
Overloaded(T...) -> Overloaded<T...>;

}  // namespace

wire::BridgeConfig to_wire(const BridgeConfig& config) {
  wire::BridgeConfig out;
  out.set_data_dir(config.data_dir);
  out.set_server(config.server);
  out.set_server_key(config.server_key);
  out.set_device_name(config.device_name);
  out.set_locale(config.locale);
  out.set_accept_incoming(config.accept_incoming);
  out.set_allow_approval(config.allow_approval);
  out.set_relay_only(config.relay_only);
  return out;
}

wire::BridgePermissions to_wire(const BridgePermissions& p) {
  wire::BridgePermissions out;
  out.set_view(p.view);
  out.set_control(p.control);
  out.set_clipboard(p.clipboard);
  out.set_files(p.files);
  out.set_audio(p.audio);
  out.set_restart(p.restart);
  out.set_chat(p.chat);
  return out;
}

BridgePermissions from_wire(const wire::BridgePermissions& p) {
  return {p.view(), p.control(), p.clipboard(), p.files(), p.audio(), p.restart(), p.chat()};
}

BridgeSession from_wire(const wire::BridgeSession& s) {
  return {s.session_id(), s.role(),     s.peer_id(),
          s.peer_name(),  s.platform(), from_wire(s.permissions()),
          s.path(),       s.sas(),      s.via_password()};
}

wire::BridgeSession to_wire(const BridgeSession& s) {
  wire::BridgeSession out;
  out.set_session_id(s.session_id);
  out.set_role(s.role);
  out.set_peer_id(s.peer_id);
  out.set_peer_name(s.peer_name);
  out.set_platform(s.platform);
  *out.mutable_permissions() = to_wire(s.permissions);
  out.set_path(s.path);
  out.set_sas(s.sas);
  out.set_via_password(s.via_password);
  return out;
}

velm::expected<BridgeStatus, std::string> from_wire(const wire::BridgeStatus& status) {
  using K = wire::BridgeStatus;
  switch (status.kind_case()) {
    case K::kConnecting:
      return status::Connecting{};
    case K::kOnline:
      return status::Online{status.online().device_id()};
    case K::kOffline:
      return status::Offline{status.offline().retry_in_ms()};
    case K::kBlocked:
      return status::Blocked{};
    case K::kUpdateRequired:
      return status::UpdateRequired{};
    case K::KIND_NOT_SET:
      break;
  }
  return velm::unexpected(std::string("a status with no variant"));
}

wire::BridgeStatus to_wire(const BridgeStatus& status) {
  wire::BridgeStatus out;
  std::visit(
      Overloaded{
          [&](const status::Connecting&) { out.mutable_connecting(); },
          [&](const status::Online& s) { out.mutable_online()->set_device_id(s.device_id); },
          [&](const status::Offline& s) { out.mutable_offline()->set_retry_in_ms(s.retry_in_ms); },
          [&](const status::Blocked&) { out.mutable_blocked(); },
          [&](const status::UpdateRequired&) { out.mutable_update_required(); },
      },
      status);
  return out;
}

velm::expected<BridgeEvent, std::string> from_wire(const wire::BridgeEvent& e) {
  using K = wire::BridgeEvent;
  switch (e.kind_case()) {
    case K::kStatus: {
      auto status = from_wire(e.status());
      if (!status) return velm::unexpected(status.error());
      return event::Status{*status};
    }
    case K::kIncomingRequest: {
      const auto& r = e.incoming_request();
      return event::IncomingRequest{r.session_id(),   r.controller_id(),        r.controller_name(),
                                    r.platform(),     from_wire(r.requested()), r.sas(),
                                    r.expires_in_ms()};
    }
    case K::kIncomingWithdrawn:
      return event::IncomingWithdrawn{e.incoming_withdrawn().session_id()};
    case K::kAwaitingApproval:
      return event::AwaitingApproval{e.awaiting_approval().session_id(),
                                     e.awaiting_approval().sas()};
    case K::kSessionStarted:
      return event::SessionStarted{from_wire(e.session_started())};
    case K::kSessionEnded:
      return event::SessionEnded{e.session_ended().session_id(), e.session_ended().reason()};
    case K::kVideoSize:
      return event::VideoSize{e.video_size().session_id(), e.video_size().width(),
                              e.video_size().height()};
    case K::kCursorShape: {
      const auto& c = e.cursor_shape();
      return event::CursorShape{c.session_id(), c.width(),     c.height(),
                                c.hotspot_x(),  c.hotspot_y(), {c.rgba().begin(), c.rgba().end()}};
    }
    case K::kCursorPosition: {
      const auto& c = e.cursor_position();
      return event::CursorPosition{c.session_id(), c.fx(), c.fy(), c.visible()};
    }
    case K::kStats: {
      const auto& s = e.stats();
      std::optional<float> latency;
      if (s.has_latency_ms()) latency = s.latency_ms();
      return event::Stats{s.session_id(), s.fps(),    s.bitrate_kbps(),
                          latency,        s.rtt_ms(), s.lost_frames()};
    }
    case K::kShareScreen:
      return event::ShareScreen{e.share_screen().session_id()};
    case K::kOneTimePasswordChanged:
      return event::OneTimePasswordChanged{e.one_time_password_changed().password()};
    case K::KIND_NOT_SET:
      break;
  }
  return velm::unexpected(std::string("an event with no variant"));
}

wire::BridgeEvent to_wire(const BridgeEvent& e) {
  wire::BridgeEvent out;
  std::visit(Overloaded{
                 [&](const event::Status& s) { *out.mutable_status() = to_wire(s.status); },
                 [&](const event::IncomingRequest& r) {
                   auto* m = out.mutable_incoming_request();
                   m->set_session_id(r.session_id);
                   m->set_controller_id(r.controller_id);
                   m->set_controller_name(r.controller_name);
                   m->set_platform(r.platform);
                   *m->mutable_requested() = to_wire(r.requested);
                   m->set_sas(r.sas);
                   m->set_expires_in_ms(r.expires_in_ms);
                 },
                 [&](const event::IncomingWithdrawn& w) {
                   out.mutable_incoming_withdrawn()->set_session_id(w.session_id);
                 },
                 [&](const event::AwaitingApproval& a) {
                   out.mutable_awaiting_approval()->set_session_id(a.session_id);
                   out.mutable_awaiting_approval()->set_sas(a.sas);
                 },
                 [&](const event::SessionStarted& s) {
                   *out.mutable_session_started() = to_wire(s.session);
                 },
                 [&](const event::SessionEnded& s) {
                   out.mutable_session_ended()->set_session_id(s.session_id);
                   out.mutable_session_ended()->set_reason(s.reason);
                 },
                 [&](const event::VideoSize& v) {
                   auto* m = out.mutable_video_size();
                   m->set_session_id(v.session_id);
                   m->set_width(v.width);
                   m->set_height(v.height);
                 },
                 [&](const event::CursorShape& c) {
                   auto* m = out.mutable_cursor_shape();
                   m->set_session_id(c.session_id);
                   m->set_width(c.width);
                   m->set_height(c.height);
                   m->set_hotspot_x(c.hotspot_x);
                   m->set_hotspot_y(c.hotspot_y);
                   m->set_rgba(std::string(c.rgba.begin(), c.rgba.end()));
                 },
                 [&](const event::CursorPosition& c) {
                   auto* m = out.mutable_cursor_position();
                   m->set_session_id(c.session_id);
                   m->set_fx(c.fx);
                   m->set_fy(c.fy);
                   m->set_visible(c.visible);
                 },
                 [&](const event::Stats& s) {
                   auto* m = out.mutable_stats();
                   m->set_session_id(s.session_id);
                   m->set_fps(s.fps);
                   m->set_bitrate_kbps(s.bitrate_kbps);
                   if (s.latency_ms) m->set_latency_ms(*s.latency_ms);
                   m->set_rtt_ms(s.rtt_ms);
                   m->set_lost_frames(s.lost_frames);
                 },
                 [&](const event::ShareScreen& s) {
                   out.mutable_share_screen()->set_session_id(s.session_id);
                 },
                 [&](const event::OneTimePasswordChanged& o) {
                   out.mutable_one_time_password_changed()->set_password(o.password);
                 },
             },
             e);
  return out;
}

velm::expected<BridgeConnectError, std::string> from_wire(const wire::BridgeConnectError& e) {
  using K = wire::BridgeConnectError;
  switch (e.kind_case()) {
    case K::kNotRegistered:
      return connect_error::NotRegistered{};
    case K::kRefused:
      return connect_error::Refused{e.refused().reason()};
    case K::kTimeout:
      return connect_error::Timeout{};
    case K::kNoPath:
      return connect_error::NoPath{};
    case K::kAuthFailed:
      return connect_error::AuthFailed{e.auth_failed().reason(), e.auth_failed().retry_after_ms(),
                                       e.auth_failed().attempts_remaining()};
    case K::kVersionIncompatible:
      return connect_error::VersionIncompatible{};
    case K::kFailed:
      return connect_error::Failed{e.failed().message()};
    case K::kCancelled:
      return connect_error::Cancelled{};
    case K::KIND_NOT_SET:
      break;
  }
  return velm::unexpected(std::string("a connect error with no variant"));
}

wire::BridgeConnectError to_wire(const BridgeConnectError& error) {
  wire::BridgeConnectError out;
  std::visit(
      Overloaded{
          [&](const connect_error::NotRegistered&) { out.mutable_not_registered(); },
          [&](const connect_error::Refused& r) { out.mutable_refused()->set_reason(r.reason); },
          [&](const connect_error::Timeout&) { out.mutable_timeout(); },
          [&](const connect_error::NoPath&) { out.mutable_no_path(); },
          [&](const connect_error::AuthFailed& a) {
            auto* m = out.mutable_auth_failed();
            m->set_reason(a.reason);
            m->set_retry_after_ms(a.retry_after_ms);
            m->set_attempts_remaining(a.attempts_remaining);
          },
          [&](const connect_error::VersionIncompatible&) { out.mutable_version_incompatible(); },
          [&](const connect_error::Failed& f) { out.mutable_failed()->set_message(f.message); },
          [&](const connect_error::Cancelled&) { out.mutable_cancelled(); },
      },
      error);
  return out;
}

velm::expected<BridgeEvent, std::string> decode_event(std::span<const uint8_t> bytes) {
  auto decoded = velm::bridge::decode_strict<wire::BridgeEvent>(bytes);
  if (!decoded) return velm::unexpected(decoded.error());
  return from_wire(*decoded);
}

}  // namespace velm::bridge_client
