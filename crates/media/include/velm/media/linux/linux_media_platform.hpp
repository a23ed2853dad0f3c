// The media platform on Linux: X11 for displays, capture, the pointer, input injection and the
// viewer window; FFmpeg for conversion, encoding and decoding.
#pragma once

#include <string>

#include "velm/media/media_platform.hpp"

namespace velm::media {

struct LinuxMediaConfig {
  // The X display every connection of this platform opens (each thread opens its own); empty
  // takes $DISPLAY. One process may run two platforms on two servers.
  std::string x_display;
};

// The platform's factories for `config`.
MediaPlatform linux_media_platform(LinuxMediaConfig config = {});

}  // namespace velm::media
