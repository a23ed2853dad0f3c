// The media log bound to standard error. Each line is written with one call under a lock, so
// lines of different threads never interleave.
#include "velm/media/stderr_media_log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "log/media_log_line.hpp"

namespace velm::media {
namespace {

std::atomic<MediaLogLevel> g_threshold{MediaLogLevel::Info};
std::mutex g_write_mutex;

}  // namespace

void set_media_log_threshold(MediaLogLevel threshold) { g_threshold.store(threshold); }

bool media_log_enabled(MediaLogLevel level, std::string_view /*target*/) {
  return level >= g_threshold.load();
}

void media_log(MediaLogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<MediaLogField> fields) {
  if (!media_log_enabled(level, target)) return;
  std::string line(media_log_level_name(level));
  line += ' ';
  line += target;
  line += ": ";
  line += media_log_line(message, fields);
  line += '\n';
  const std::lock_guard lock(g_write_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace velm::media
