#include "velm/media/linux/linux_media_platform.hpp"

namespace velm::media {

MediaPlatform linux_media_platform(LinuxMediaConfig config) {
  (void)config;
  MediaPlatform platform;
  // Nothing to ready per thread: X connections are opened by the objects that use them.
  platform.start_thread = [] { return MediaResult<void>(); };
  return platform;
}

}  // namespace velm::media
