#include "linux/bgrx_bars.hpp"

#include <algorithm>

namespace velm::media::linux_platform {
namespace {

void fill_run(uint8_t* row, uint32_t from, uint32_t to, BgrxColour colour) {
  for (uint32_t x = from; x < to; ++x) {
    uint8_t* pixel = row + size_t{x} * 4;
    pixel[0] = colour.blue;
    pixel[1] = colour.green;
    pixel[2] = colour.red;
    pixel[3] = 0xFF;
  }
}

}  // namespace

void fill_bars(uint8_t* pixels, size_t stride, uint32_t width, uint32_t height,
               VideoRectangle picture, BgrxColour colour) {
  // 64-bit ends, so a rectangle near 2^32 cannot wrap around.
  const uint32_t left = std::min(picture.left, width);
  const uint32_t right =
      static_cast<uint32_t>(std::min<uint64_t>(uint64_t{picture.left} + picture.width, width));
  const uint32_t top = std::min(picture.top, height);
  const uint32_t bottom =
      static_cast<uint32_t>(std::min<uint64_t>(uint64_t{picture.top} + picture.height, height));
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = pixels + size_t{y} * stride;
    if (y < top || y >= bottom || left >= right) {
      fill_run(row, 0, width, colour);
    } else {
      fill_run(row, 0, left, colour);
      fill_run(row, right, width, colour);
    }
  }
}

}  // namespace velm::media::linux_platform
