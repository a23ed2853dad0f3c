// Capture of one X monitor: an XShm image of the monitor, refreshed when XDamage reports a
// change inside it; the pointer from XFixes (shape) and the pointer position; XRandR layout
// changes and failed image reads end the capture with SourceLost.
#pragma once

#include <memory>
#include <string>

#include "velm/media/desktop_duplication.hpp"

namespace velm::media::linux_platform {

// Starts capturing `display` (an entry of the X11 display source) on a connection of its own
// to `x_display`. Errors: "XOpenDisplay: ...", Unavailable for a missing extension or an
// image format other than 32-bit BGRX, a platform failure naming the X call otherwise.
MediaResult<std::unique_ptr<DesktopDuplication>> start_x11_duplication(
    const std::string& x_display, const CaptureDisplay& display, GpuDevice device);

}  // namespace velm::media::linux_platform
