#include "velm/stream/link/shared_clock.hpp"

namespace velm::stream {

std::shared_ptr<media::MediaClock> shared_system_media_clock() {
  return std::shared_ptr<media::MediaClock>(std::shared_ptr<void>(), &media::system_media_clock());
}

}  // namespace velm::stream
