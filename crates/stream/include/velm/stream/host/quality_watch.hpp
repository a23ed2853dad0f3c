// The host's task that turns the controller's quality choice into settings for the media
// thread.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "velm/net/async/channel.hpp"
#include "velm/proto/session_control.pb.h"
#include "velm/stream/host/host_settings.hpp"
#include "velm/stream/host/host_state.hpp"

namespace velm::stream {

// For every SetQuality among the session's control messages: logs "quality preference"
// (target velm_stream::host, field mode), derives the settings for its mode from `base`
// (modes outside 0..3 count as Unspecified) and stores them in `pending`, replacing any not
// taken yet. Other messages are ignored. Ends when the receiver reports the channel's end
// (the control loop finished); abort ends it at its wait.
asio::awaitable<void> watch_quality_preference(
    HostSettings base, net::UnboundedReceiver<proto::ControlMessage> stream_events,
    std::shared_ptr<PendingSettings> pending);

}  // namespace velm::stream
