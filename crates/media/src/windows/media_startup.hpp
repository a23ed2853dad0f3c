// Readying a thread and the process for the layer's calls.
#pragma once

#include "velm/media/media_error.hpp"

namespace velm::media::windows_platform {

// COM for the calling thread as multithreaded (its result ignored, so a thread already in
// another apartment goes on), then Media Foundation at its full start-up. The calls nest:
// every thread that uses Media Foundation calls this first, creations call it again, and
// neither is ever undone. Error: "starting Media Foundation".
MediaResult<void> start_media_foundation();

// Makes the process per-monitor DPI aware (version 2), so that display coordinates and
// window sizes are physical pixels; a failure (an awareness already set) is ignored.
void enable_per_monitor_dpi();

}  // namespace velm::media::windows_platform
