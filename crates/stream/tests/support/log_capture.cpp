#include "support/log_capture.hpp"

#include <algorithm>

namespace velm::stream::testing {

LogCapture::LogCapture(std::vector<std::string> targets) : sink_(std::make_shared<LineSink>()) {
  sink_->set_pattern("%l %v");
  for (const auto& target : targets) {
    auto logger = velm::module_logger(target);
    attached_.push_back({logger, logger->level()});
    logger->sinks().push_back(sink_);
    logger->set_level(spdlog::level::debug);
  }
}

LogCapture::~LogCapture() {
  for (auto& attached : attached_) {
    auto& sinks = attached.logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    attached.logger->set_level(attached.level);
  }
}

std::string LogCapture::text() const { return sink_->text(); }

size_t LogCapture::count(const std::string& part) const {
  const std::string all = text();
  size_t found = 0;
  for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++found;
  return found;
}

}  // namespace velm::stream::testing
