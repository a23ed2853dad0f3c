// A private Xvfb for one test: started on a free display through -displayfd (the server picks
// the number and writes it to a pipe), with -noreset so that it keeps its state when the last
// client leaves, and stopped by its PID in the destructor. Tests use VELM_START_XVFB_OR_SKIP.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "velm/base/expected.hpp"

namespace velm::media::testing {

class XvfbServer {
 public:
  // Why a server cannot be started at all: set when no Xvfb binary is on PATH (the test
  // skips); empty when one is there.
  static std::string missing_reason();

  // Starts a server with one screen of `width` x `height` at 24 bits. An error text when the
  // binary is missing or the server did not report its display within a few seconds.
  static velm::expected<std::unique_ptr<XvfbServer>, std::string> start(uint32_t width,
                                                                        uint32_t height);

  // Made by start only.
  class Passkey {
    friend class XvfbServer;
    Passkey() = default;
  };
  XvfbServer(Passkey, pid_t pid, std::string display_name)
      : pid_(pid), display_name_(std::move(display_name)) {}
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  // Terminates the server (SIGTERM, then SIGKILL after a grace period) and reaps it.
  ~XvfbServer();

  // ":N", for XOpenDisplay.
  const std::string& display_name() const { return display_name_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  std::string display_name_;
};

}  // namespace velm::media::testing

// Declares `std::unique_ptr<XvfbServer> var` started at the given size; skips the test when
// Xvfb is not installed and fails it when the server does not come up.
#define VELM_START_XVFB_OR_SKIP(var, width, height)                                          \
  if (auto reason = ::velm::media::testing::XvfbServer::missing_reason(); !reason.empty()) { \
    GTEST_SKIP() << reason;                                                                  \
  }                                                                                          \
  auto var##_started = ::velm::media::testing::XvfbServer::start((width), (height));         \
  ASSERT_TRUE(var##_started.has_value()) << var##_started.error();                           \
  std::unique_ptr<::velm::media::testing::XvfbServer> var = std::move(*var##_started)
