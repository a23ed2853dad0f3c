// The text of one media log line, shared by every binding of the media log.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "velm/media/media_log.hpp"

namespace velm::media {

// "{message} key=value key=value", fields in the given order; values are written as given
// (a value with spaces is not quoted).
std::string media_log_line(std::string_view message, std::initializer_list<MediaLogField> fields);

// "debug", "info", "warn", "error".
std::string_view media_log_level_name(MediaLogLevel level);

}  // namespace velm::media
