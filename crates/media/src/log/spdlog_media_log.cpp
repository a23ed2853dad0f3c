// The media log bound to the system's module loggers (spdlog).
#include <spdlog/spdlog.h>

#include "log/media_log_line.hpp"
#include "velm/base/log.hpp"
#include "velm/media/media_log.hpp"

namespace velm::media {
namespace {

spdlog::level::level_enum to_spdlog(MediaLogLevel level) {
  switch (level) {
    case MediaLogLevel::Debug:
      return spdlog::level::debug;
    case MediaLogLevel::Info:
      return spdlog::level::info;
    case MediaLogLevel::Warn:
      return spdlog::level::warn;
    case MediaLogLevel::Error:
      return spdlog::level::err;
  }
  return spdlog::level::err;
}

}  // namespace

bool media_log_enabled(MediaLogLevel level, std::string_view target) {
  return velm::module_logger(std::string(target))->should_log(to_spdlog(level));
}

void media_log(MediaLogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<MediaLogField> fields) {
  const auto logger = velm::module_logger(std::string(target));
  const auto spd_level = to_spdlog(level);
  if (!logger->should_log(spd_level)) return;
  logger->log(spd_level, "{}", media_log_line(message, fields));
}

}  // namespace velm::media
