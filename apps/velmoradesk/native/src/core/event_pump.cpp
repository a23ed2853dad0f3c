#include "event_pump.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "bridge_texts.hpp"
#include "to_bridge_session.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/core/state/session_id.hpp"
#include "velm/media/linux/linux_media_platform.hpp"
#include "velm/stream/host/host_stream.hpp"

namespace velm::bridge {
namespace {

using velm::core::EngineEvent;

// The time left to answer a request; 60000 when it does not fit.
constexpr uint64_t kExpiryTooLarge = 60'000;

wire::BridgeStatus to_bridge_status(const velm::core::RendezvousStatus& status) {
  using Kind = velm::core::RendezvousStatus::Kind;
  wire::BridgeStatus out;
  switch (status.kind) {
    case Kind::Connecting:
      out.mutable_connecting();
      break;
    case Kind::Online:
      out.mutable_online()->set_device_id(std::to_string(status.device_id));
      break;
    case Kind::Offline:
      out.mutable_offline()->set_retry_in_ms(duration_ms(status.retry_delay));
      break;
    case Kind::Blocked:
      out.mutable_blocked();
      break;
    case Kind::UpdateRequired:
      out.mutable_update_required();
      break;
  }
  return out;
}

struct Converter {
  std::optional<wire::BridgeEvent> operator()(const EngineEvent::Status& e) const {
    wire::BridgeEvent out;
    *out.mutable_status() = to_bridge_status(e.status);
    return out;
  }
  std::optional<wire::BridgeEvent> operator()(const EngineEvent::IncomingRequest& e) const {
    wire::BridgeEvent out;
    auto& request = *out.mutable_incoming_request();
    request.set_session_id(velm::core::session_id_hex(e.session_id));
    request.set_controller_id(std::to_string(e.controller_id));
    request.set_controller_name(e.controller_name);
    request.set_platform(std::string(platform_text(e.platform)));
    *request.mutable_requested() = to_bridge_permissions(e.requested);
    request.set_sas(e.sas);
    request.set_expires_in_ms(whole_milliseconds(e.expires_in, kExpiryTooLarge));
    return out;
  }
  std::optional<wire::BridgeEvent> operator()(const EngineEvent::IncomingWithdrawn& e) const {
    wire::BridgeEvent out;
    out.mutable_incoming_withdrawn()->set_session_id(velm::core::session_id_hex(e.session_id));
    return out;
  }
  std::optional<wire::BridgeEvent> operator()(const EngineEvent::AwaitingApproval& e) const {
    wire::BridgeEvent out;
    auto& waiting = *out.mutable_awaiting_approval();
    waiting.set_session_id(velm::core::session_id_hex(e.session_id));
    waiting.set_sas(e.sas);
    return out;
  }
  std::optional<wire::BridgeEvent> operator()(const EngineEvent::SessionStarted& e) const {
    wire::BridgeEvent out;
    *out.mutable_session_started() = to_bridge_session(e.snapshot);
    return out;
  }
  std::optional<wire::BridgeEvent> operator()(const EngineEvent::SessionEnded& e) const {
    wire::BridgeEvent out;
    auto& ended = *out.mutable_session_ended();
    ended.set_session_id(velm::core::session_id_hex(e.session_id));
    ended.set_reason(std::string(session_end_reason_text(e.reason)));
    return out;
  }
  std::optional<wire::BridgeEvent> operator()(const EngineEvent::OneTimePasswordChanged& e) const {
    wire::BridgeEvent out;
    out.mutable_one_time_password_changed()->set_password(e.text);
    return out;
  }
  std::optional<wire::BridgeEvent> operator()(const EngineEvent::ServerNotice&) const {
    return std::nullopt;
  }
};

// The host streams the pump runs, in the order they started.
class HostStreams {
 public:
  struct Entry {
    std::shared_ptr<velm::core::SessionHandle> session;
    std::shared_ptr<void> stream;
  };

  // Releases the entries of sessions that have ended, keeping the others in order.
  void prune() {
    std::erase_if(entries_, [](const Entry& entry) {
      return velm::core::session_has_ended(*entry.session);
    });
  }

  void add(std::shared_ptr<velm::core::SessionHandle> session, std::shared_ptr<void> stream) {
    entries_.push_back({std::move(session), std::move(stream)});
  }

 private:
  std::vector<Entry> entries_;
};

}  // namespace

velm::stream::HostSettings bridge_host_settings() {
  return velm::stream::HostSettings{
      .display = std::nullopt, .max_pixels = std::nullopt, .fps = 60, .bitrate_bps = 16'000'000};
}

HostStreamStarter media_host_stream_starter(const asio::any_io_executor& executor) {
  return [executor](const std::shared_ptr<velm::core::SessionHandle>& session,
                    const velm::stream::HostSettings& settings) -> std::shared_ptr<void> {
    // An empty display name takes $DISPLAY.
    velm::stream::HostEnvironment environment{velm::media::linux_media_platform({}),
                                              velm::media::MediaTimings{}};
    return std::make_shared<velm::stream::HostStream>(
        velm::stream::start_host_stream(executor, session, settings, std::move(environment)));
  };
}

std::optional<wire::BridgeEvent> to_bridge_event(const EngineEvent& event) {
  return std::visit(Converter{}, event.value);
}

asio::awaitable<void> run_event_pump(velm::net::UnboundedReceiver<EngineEvent> events,
                                     std::shared_ptr<velm::core::CoreShared> shared,
                                     EventSink sink, HostStreamStarter start_stream) {
  // Declared after the channel and sink, so released first on every way out.
  HostStreams streams;
  for (;;) {
    auto event = co_await events.receive();
    if (!event) co_return;
    if (const auto* started = std::get_if<EngineEvent::SessionStarted>(&event->value)) {
      if (started->snapshot.role == velm::proto::PeerRole::Controlled) {
        if (auto session = velm::core::find_session(*shared, started->snapshot.session_id)) {
          streams.prune();
          streams.add(session, start_stream(session, bridge_host_settings()));
        }
      }
    } else if (std::holds_alternative<EngineEvent::SessionEnded>(event->value)) {
      streams.prune();
    }
    auto converted = to_bridge_event(*event);
    if (!converted) continue;
    if (!sink.add(*converted)) co_return;
  }
}

}  // namespace velm::bridge
