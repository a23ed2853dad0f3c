// The viewer of a controller-side session: its own window showing the remote screen, the
// user's pointer and keys sent back to the host, and statistics once a period. Everything
// visible runs on the calling thread; the network side runs as link tasks on the core runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>

#include <asio/any_io_executor.hpp>

#include "velm/base/expected.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/media/display_source.hpp"
#include "velm/media/h264_decoder.hpp"
#include "velm/media/media_error.hpp"
#include "velm/media/media_platform.hpp"
#include "velm/media/media_timings.hpp"
#include "velm/media/presenter.hpp"
#include "velm/media/time_base.hpp"
#include "velm/media/viewer_window.hpp"
#include "velm/stream/viewer/viewer_claim.hpp"
#include "velm/stream/viewer/viewer_error.hpp"
#include "velm/stream/viewer/viewer_options.hpp"

namespace velm::stream {

struct ViewerEnvironment {
  // The viewer uses its thread start, display source, window, presenter and decoder.
  media::MediaPlatform platform;
  media::MediaTimings timings;
  // The clock of the loop and its link (periods, max_duration, probes, keyframe limit, input
  // stamps); the system media clock when null. The wait for video is always in real time.
  std::shared_ptr<media::MediaClock> clock;
};

// The window's outer size at creation.
inline constexpr uint32_t kViewerWindowWidth = 1600;
inline constexpr uint32_t kViewerWindowHeight = 960;

// How a viewer returned without failing: the end code it ended with (LocalDisconnect after
// the window's close or max_duration, the session's own code after its end, NetworkLost when
// the link went), or why it never started; a refused viewer leaves the session untouched.
using ViewerOutcome = std::variant<core::SessionEndCode, ViewerRefusal>;
using ViewerResult = velm::expected<ViewerOutcome, ViewerError>;

// Runs the viewer of `session` on the calling thread until it ends; the link's tasks run on
// `runtime` (the core runtime, whose context must outlive the call). A session that is not on
// the controller side, or whose viewer already runs, is refused at once, before anything is
// built. A failed platform step returns its error (and "no display" without a display); the
// caller then ends the session. Whatever was built is released on every way out: decoder,
// presenter, window, device, then the viewer's own registry entry, then the link.
ViewerResult run_viewer(std::shared_ptr<core::SessionHandle> session,
                        const asio::any_io_executor& runtime, ViewerOptions options,
                        ViewerEnvironment environment);

}  // namespace velm::stream
