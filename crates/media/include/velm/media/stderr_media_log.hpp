// The media log bound to standard error, for programs built without the system's logging (the
// Windows media probe): one line "{level} {target}: {message} key=value ..." per record.
#pragma once

#include "velm/media/media_log.hpp"

namespace velm::media {

// Records below `threshold` are dropped; Info until set. Any thread.
void set_media_log_threshold(MediaLogLevel threshold);

}  // namespace velm::media
