// A BGRX image held in memory: the encoder backends' probe image, and the captured image of
// tests and benchmarks that run without an X server.
#pragma once

#include <cstdint>
#include <vector>

#include "linux/bgrx_image.hpp"

namespace velm::media::linux_platform {

class MemoryBgrxImage final : public BgrxImage {
 public:
  // A black image; rows are packed (stride = width x 4).
  MemoryBgrxImage(uint32_t width, uint32_t height)
      : width_(width), height_(height), pixels_(size_t{width} * height * 4) {}

  const uint8_t* pixels() const override { return pixels_.data(); }
  size_t stride() const override { return size_t{width_} * 4; }
  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }

  uint8_t* mutable_pixels() { return pixels_.data(); }
  void set_pixel(uint32_t x, uint32_t y, uint8_t red, uint8_t green, uint8_t blue) {
    uint8_t* pixel = pixels_.data() + (size_t{y} * width_ + x) * 4;
    pixel[0] = blue;
    pixel[1] = green;
    pixel[2] = red;
    pixel[3] = 0xFF;
  }
  void fill(uint8_t red, uint8_t green, uint8_t blue) {
    for (uint32_t y = 0; y < height_; ++y) {
      for (uint32_t x = 0; x < width_; ++x) set_pixel(x, y, red, green, blue);
    }
  }

 private:
  uint32_t width_;
  uint32_t height_;
  std::vector<uint8_t> pixels_;
};

// Fixed content with edges, text-like strokes and flat areas, so that an encoder has real work
// and a wrong conversion shows.
void draw_desktop_like(MemoryBgrxImage& image, uint32_t seed = 0);

}  // namespace velm::media::linux_platform
