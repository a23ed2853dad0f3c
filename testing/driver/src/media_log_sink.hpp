// A log sink that passes the media events tests follow (log_event_json) to a line printer,
// beside the sinks that write the whole log to stderr.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/sinks/base_sink.h>

#include "media_json.hpp"

namespace velm::testing {

class MediaLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // `print` gets each followed record as one line; it is called from the logging thread.
  explicit MediaLogSink(std::function<void(const std::string&)> print) : print_(std::move(print)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto level = spdlog::level::to_string_view(msg.level);
    auto line =
        log_event_json(std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                       std::string_view(level.data(), level.size()),
                       std::string_view(msg.payload.data(), msg.payload.size()), monotonic_us());
    if (line) print_(*line);
  }
  void flush_() override {}

 private:
  std::function<void(const std::string&)> print_;
};

}  // namespace velm::testing
