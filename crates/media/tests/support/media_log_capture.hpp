// Records what one media log target writes while alive, at every level, as lines of
// "{level} {message}". Create it before the threads that log start and drop it after they end:
// the logger's sink list is not guarded.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <spdlog/sinks/ostream_sink.h>

#include "velm/base/log.hpp"

namespace velm::media::testing {

class MediaLogCapture {
 public:
  explicit MediaLogCapture(std::string_view target)
      : logger_(velm::module_logger(std::string(target))),
        level_(logger_->level()),
        sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
    sink_->set_pattern("%l %v");
    sink_->set_level(spdlog::level::trace);
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::debug);
  }
  MediaLogCapture(const MediaLogCapture&) = delete;
  MediaLogCapture& operator=(const MediaLogCapture&) = delete;
  ~MediaLogCapture() {
    logger_->set_level(level_);
    auto& sinks = logger_->sinks();
    for (auto it = sinks.begin(); it != sinks.end(); ++it) {
      if (*it == sink_) {
        sinks.erase(it);
        break;
      }
    }
  }

  std::string text() const {
    sink_->flush();
    return stream_.str();
  }
  bool contains(std::string_view part) const { return text().find(part) != std::string::npos; }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum level_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace velm::media::testing
