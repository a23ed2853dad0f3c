// The host's media thread: chooses the display, captures it, encodes it at the chosen size
// and pace, tells the viewer the display list, the stream configuration and the pointer, and
// rebuilds its pipeline when capture is lost or the pixel cap changes.
#pragma once

#include <functional>
#include <memory>

#include "velm/core/session/session_handle.hpp"
#include "velm/media/display_source.hpp"
#include "velm/media/encoder_factory.hpp"
#include "velm/media/media_timings.hpp"
#include "velm/media/time_base.hpp"
#include "velm/stream/host/host_settings.hpp"
#include "velm/stream/host/host_state.hpp"

namespace velm::stream {

// "velm-host-media".
inline constexpr char kHostMediaThreadName[] = "velm-host-media";

// What the thread owns.
struct HostMediaArguments {
  HostSettings settings;
  std::shared_ptr<core::SessionHandle> session;
  HostShared shared;
  MediaOutboxSender media_outbox;
  // Readies the thread for the platform's media calls; null: nothing to do.
  std::function<media::MediaResult<void>()> start_thread;
  // Called once, on the thread: capture objects belong to the thread that made them.
  std::function<std::unique_ptr<media::DisplaySource>()> display_source;
  std::shared_ptr<media::EncoderFactory> encoder_factory;
  media::MediaTimings timings;
  std::shared_ptr<media::MediaClock> clock;
};

// The body of "velm-host-media". Returns when `stop` is set or the session has ended (no
// log), or after a fatal failure: "screen streaming stopped" at error level, target
// velm_stream::host, field error. Returning drops the media_outbox sender, which ends the
// media-control task. A send thread left running after a fatal failure ends by itself.
void run_host_media_thread(HostMediaArguments arguments);

}  // namespace velm::stream
