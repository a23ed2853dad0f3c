// Capture of one X monitor: an XShm image of the monitor, refreshed when XDamage reports a
// change inside it; the pointer from XFixes (shape) and the pointer position; XRandR layout
// changes and failed image reads end the capture with SourceLost.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "velm/media/desktop_duplication.hpp"

namespace velm::media::linux_platform {

// Whether a damage event reports a change that the last image read does not hold. X handles a
// client's requests in order and stamps each event with the serial of the last request of
// that client it had handled, so an event stamped before the read's own serial came from
// drawing done before the read, which the image already shows (such events often arrive
// while the read's reply is awaited). With no read yet, every damage is new.
bool damage_after_read(uint64_t event_serial, std::optional<uint64_t> read_serial);

// Starts capturing `display` (an entry of the X11 display source) on a connection of its own
// to `x_display`. Errors: "XOpenDisplay: ...", Unavailable for a missing extension or an
// image format other than 32-bit BGRX, a platform failure naming the X call otherwise.
MediaResult<std::unique_ptr<DesktopDuplication>> start_x11_duplication(
    const std::string& x_display, const CaptureDisplay& display, GpuDevice device);

}  // namespace velm::media::linux_platform
