// The captured image of the fakes: a frame counter stands for the desktop's content, and its
// checksum is what the fake converter and FakeTransform carry into the toy codec's frames, so
// a test can tell which desktop image a delivered picture shows.
#pragma once

#include <atomic>
#include <cstdint>

#include "velm/media/desktop_duplication.hpp"

namespace velm::media::testing {

// A one-to-one mix of the counter (different pictures never share a checksum) ...
uint64_t fake_image_checksum(uint64_t frame_counter);
// ... and its inverse: the counter of the picture with `checksum`.
uint64_t fake_image_counter(uint64_t checksum);

// Written by whoever captures (a fake duplication, a test), read by the fake converter;
// safe across threads.
class FakeCapturedImage final : public CapturedImage {
 public:
  FakeCapturedImage(uint32_t width, uint32_t height, uint64_t frame_counter = 0);

  // The desktop now shows picture `frame_counter`.
  void show(uint64_t frame_counter) { frame_counter_.store(frame_counter); }

  uint64_t frame_counter() const { return frame_counter_.load(); }
  uint64_t checksum() const { return fake_image_checksum(frame_counter()); }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 private:
  uint32_t width_;
  uint32_t height_;
  std::atomic<uint64_t> frame_counter_;
};

}  // namespace velm::media::testing
