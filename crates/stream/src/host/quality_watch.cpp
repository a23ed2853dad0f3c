#include "velm/stream/host/quality_watch.hpp"

#include "velm/base/log.hpp"
#include "velm/proto/in_session.hpp"

namespace velm::stream {
namespace {

constexpr ModuleLog<"velm_stream::host"> kLog;

}  // namespace

asio::awaitable<void> watch_quality_preference(
    HostSettings base, net::UnboundedReceiver<proto::ControlMessage> stream_events,
    std::shared_ptr<PendingSettings> pending) {
  for (;;) {
    std::optional<proto::ControlMessage> message = co_await stream_events.receive();
    if (!message) co_return;
    if (!message->has_setquality()) continue;
    const proto::QualityPreference::Value mode = proto::quality_mode(message->setquality());
    kLog->info("quality preference mode={}", proto::QualityPreference::Value_Name(mode));
    store_pending_settings(*pending, settings_for_quality(base, mode));
  }
}

}  // namespace velm::stream
