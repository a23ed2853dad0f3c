// A window of the probe's own on the measured display whose content the probe changes every
// frame, so that capture has damage to report even on an idle desktop: a moving bar for
// ordinary frames, random pixels for frames that must be expensive to encode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velm/media/media_error.hpp"

namespace velm::media::linux_platform {
class XConnection;
}

namespace velm::media_probe {

class ContentWindow {
 public:
  // Shown on top at (x, y) of the root window, width x height, on a connection of its own.
  // Errors name the X call.
  static media::MediaResult<std::unique_ptr<ContentWindow>> open(const std::string& display,
                                                                 int32_t x, int32_t y,
                                                                 uint32_t width, uint32_t height);
  ~ContentWindow();
  ContentWindow(const ContentWindow&) = delete;
  ContentWindow& operator=(const ContentWindow&) = delete;

  // Draws the next picture of a slowly moving bar and waits until the server has drawn it.
  void move_bar();
  // Fills the window with new random pixels and waits until the server has drawn them.
  void fill_noise();

  // The window's X id, which any client of the server may give the input focus.
  unsigned long window() const { return window_; }

 private:
  ContentWindow(std::unique_ptr<media::linux_platform::XConnection> connection,
                unsigned long window, uint32_t width, uint32_t height);

  std::unique_ptr<media::linux_platform::XConnection> connection_;
  unsigned long window_;
  uint32_t width_;
  uint32_t height_;
  void* gc_ = nullptr;  // the window's GC
  uint64_t frame_ = 0;
  uint64_t noise_state_ = 0x9E3779B97F4A7C15ull;
  std::vector<uint32_t> noise_;  // width x height pixels for XPutImage
};

}  // namespace velm::media_probe
