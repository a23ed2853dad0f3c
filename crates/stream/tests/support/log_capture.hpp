// Collects what chosen log targets write, at debug level and above, while it lives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "velm/base/log.hpp"

namespace velm::stream::testing {

// Attach before the threads that log start and drop after they ended: a logger's sink list
// is not guarded.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> targets);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, as "{level} {message}".
  std::string text() const;
  // Lines containing `part`.
  size_t count(const std::string& part) const;

 private:
  struct Attached {
    std::shared_ptr<spdlog::logger> logger;
    spdlog::level::level_enum level;
  };
  // Keeps the formatted lines; readable while other threads log.
  class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string text() {
      std::lock_guard lock(mutex_);
      return text_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
      spdlog::memory_buf_t formatted;
      formatter_->format(message, formatted);
      text_.append(formatted.data(), formatted.size());
    }
    void flush_() override {}

   private:
    std::string text_;  // guarded by mutex_
  };

  std::shared_ptr<LineSink> sink_;
  std::vector<Attached> attached_;
};

}  // namespace velm::stream::testing
