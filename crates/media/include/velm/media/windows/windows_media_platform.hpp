// The media platform on Windows: DXGI desktop duplication for displays and capture, the Media
// Foundation hardware encoder and the system H.264 decoder on the display's Direct3D 11
// device, the video processor and a flip-model swap chain for presenting, SendInput for
// injection and a Win32 window for the viewer.
#pragma once

#include "velm/media/media_platform.hpp"

namespace velm::media {

// The platform's factories. `start_thread` makes the process per-monitor DPI aware and starts
// COM and Media Foundation on the calling thread.
MediaPlatform windows_media_platform();

}  // namespace velm::media
