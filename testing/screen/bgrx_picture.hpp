// A 32-bit picture in the layout of the X servers' 24-bit TrueColor images: one uint32_t per
// pixel holding 0x00RRGGBB, rows `stride` pixels apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velm::screen {

// A rectangle in pixels of some picture; may be empty.
struct PixelRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
  bool contains(int32_t px, int32_t py) const {
    return px >= x && py >= y && px < x + w && py < y + h;
  }
};

// Pixels owned by the picture.
struct BgrxPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> pixels;  // width * height, row after row

  BgrxPicture() = default;
  BgrxPicture(uint32_t w, uint32_t h) : width(w), height(h), pixels(size_t(w) * h, 0) {}
  uint32_t at(uint32_t x, uint32_t y) const { return pixels[size_t(y) * width + x]; }
  uint32_t& at(uint32_t x, uint32_t y) { return pixels[size_t(y) * width + x]; }
};

// Pixels owned elsewhere (an X image): `stride` in pixels.
struct BgrxView {
  const uint32_t* pixels = nullptr;
  size_t stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t at(uint32_t x, uint32_t y) const { return pixels[y * stride + x]; }
};

inline BgrxView view_of(const BgrxPicture& picture) {
  return BgrxView{picture.pixels.data(), picture.width, picture.width, picture.height};
}

inline constexpr uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) {
  return (r << 16) | (g << 8) | b;
}
inline constexpr uint32_t red_of(uint32_t p) { return (p >> 16) & 0xFF; }
inline constexpr uint32_t green_of(uint32_t p) { return (p >> 8) & 0xFF; }
inline constexpr uint32_t blue_of(uint32_t p) { return p & 0xFF; }

}  // namespace velm::screen
