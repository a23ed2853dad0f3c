// Logging for the seams, the encoder core and the platform layers through the standard library
// alone, so that a platform layer needs no logging library of its own. Lines read
// "{message} key=value key=value" under the given target, like every other log of the system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velm::media {

enum class MediaLogLevel { Debug, Info, Warn, Error };

struct MediaLogField {
  std::string_view key;
  std::string value;
};

// Any thread. Cheap when the level is off.
void media_log(MediaLogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<MediaLogField> fields = {});

// True when `level` would be written for `target` (to skip building costly fields).
bool media_log_enabled(MediaLogLevel level, std::string_view target);

}  // namespace velm::media
