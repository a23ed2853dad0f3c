// The event pump: the one reader of the engine's event channel. It turns every engine event
// into the bridge event the UI receives, in the engine's order, and runs the host stream of
// every session in which this device is the controlled side until that session has ended.
#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "event_stream.hpp"
#include "velm/bridge/bridge.pb.h"
#include "velm/core/state/core_shared.hpp"
#include "velm/net/async/channel.hpp"
#include "velm/stream/host/host_settings.hpp"

namespace velm::core {
struct SessionHandle;
}

namespace velm::bridge {

// The settings of every host stream the pump starts: the host picks the display, no pixel cap
// of the bridge's, 60 frames per second, 16,000,000 bit/s.
velm::stream::HostSettings bridge_host_settings();

// Starts the host stream of a controlled session and returns what keeps it running: releasing
// it stops the stream. Tests replace the real one.
using HostStreamStarter = std::function<std::shared_ptr<void>(
    const std::shared_ptr<velm::core::SessionHandle>& session,
    const velm::stream::HostSettings& settings)>;

// The real starter: the stream's tasks on `executor`, the media platform of the process's X
// display ($DISPLAY).
HostStreamStarter media_host_stream_starter(const asio::any_io_executor& executor);

// The bridge event of an engine event; none for a server notice. Pure: SessionStarted carries
// the record the engine sent.
std::optional<wire::BridgeEvent> to_bridge_event(const velm::core::EngineEvent& event);

// Runs until the channel closes or `sink` refuses an event (that event is lost); then releases
// every host stream it started. Before a controlled session's SessionStarted goes out its host
// stream is started (when the session is still known); ended sessions' streams are released
// at every SessionStarted of a controlled session and at every SessionEnded.
asio::awaitable<void> run_event_pump(velm::net::UnboundedReceiver<velm::core::EngineEvent> events,
                                     std::shared_ptr<velm::core::CoreShared> shared,
                                     EventSink sink, HostStreamStarter start_stream);

}  // namespace velm::bridge
