// What every mode shares: JSON lines on stdout, the monotonic clock, the stop signals, and
// stdin commands read without blocking the mode's own loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velm::screen {

// CLOCK_MONOTONIC in microseconds: the clock the drivers stamp their lines with.
int64_t now_us();

// Prints `line` as one JSON line and flushes stdout.
void emit(const nlohmann::json& line);

// SIGTERM and SIGINT set the stop flag instead of ending the process.
void install_stop_signals();
bool stop_requested();

// Lines from stdin, one at a time. EOF is reported once; after it no more lines come.
class StdinLines {
 public:
  StdinLines();
  // Waits up to `timeout_ms` (0: just looks) for a whole line; nullopt when none is there yet
  // or at EOF.
  std::optional<std::string> next(int timeout_ms);
  bool at_eof() const { return eof_ && buffer_.find('\n') == std::string::npos; }

 private:
  std::string buffer_;
  bool eof_ = false;
};

// "WxH" as two positive numbers up to 16384.
std::optional<std::pair<uint32_t, uint32_t>> parse_size(const std::string& text);

}  // namespace velm::screen
