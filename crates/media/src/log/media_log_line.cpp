#include "log/media_log_line.hpp"

namespace velm::media {

std::string media_log_line(std::string_view message, std::initializer_list<MediaLogField> fields) {
  std::string line(message);
  for (const auto& field : fields) {
    line += ' ';
    line += field.key;
    line += '=';
    line += field.value;
  }
  return line;
}

std::string_view media_log_level_name(MediaLogLevel level) {
  switch (level) {
    case MediaLogLevel::Debug:
      return "debug";
    case MediaLogLevel::Info:
      return "info";
    case MediaLogLevel::Warn:
      return "warn";
    case MediaLogLevel::Error:
      return "error";
  }
  return "error";
}

}  // namespace velm::media
