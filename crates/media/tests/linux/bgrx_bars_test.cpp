#include "linux/bgrx_bars.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace velm::media::linux_platform {
namespace {

constexpr uint8_t kUntouched = 0x77;

// Which pixels of a width x height image fill_bars painted, as a mask; also checks that each
// painted pixel carries the colour and an opaque fourth byte.
std::vector<bool> painted(uint32_t width, uint32_t height, VideoRectangle rect) {
  const size_t stride = size_t{width} * 4 + 8;  // padding past each row stays untouched
  std::vector<uint8_t> pixels(stride * height, kUntouched);
  fill_bars(pixels.data(), stride, width, height, rect, kBarColour);
  std::vector<bool> mask;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = &pixels[y * stride + x * 4];
      const bool bar = p[0] == 10 && p[1] == 12 && p[2] == 14 && p[3] == 0xFF;
      const bool untouched =
          p[0] == kUntouched && p[1] == kUntouched && p[2] == kUntouched && p[3] == kUntouched;
      EXPECT_TRUE(bar || untouched) << "pixel " << x << "," << y;
      mask.push_back(bar);
    }
    for (size_t pad = size_t{width} * 4; pad < stride; ++pad) {
      EXPECT_EQ(pixels[y * stride + pad], kUntouched) << "row padding of row " << y;
    }
  }
  return mask;
}

TEST(BgrxBars, PaintsExactlyOutsideThePicture) {
  struct Case {
    const char* name;
    uint32_t width, height;
    VideoRectangle rect;
  };
  const Case cases[] = {
      {"bars above and below", 160, 96, {0, 3, 160, 90}},
      {"bars left and right", 160, 96, {20, 0, 120, 96}},
      {"picture fills the area", 16, 8, {0, 0, 16, 8}},
      {"picture in the middle", 16, 8, {5, 2, 3, 4}},
      {"no area", 16, 8, {4, 4, 0, 3}},
      {"past the right and bottom edge", 16, 8, {12, 6, 100, 100}},
      {"wrapping 32-bit end", 16, 8, {10, 2, 0xFFFFFFFF, 0xFFFFFFFF}},
      {"outside", 16, 8, {40, 40, 3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<bool> mask = painted(c.width, c.height, c.rect);
    for (uint32_t y = 0; y < c.height; ++y) {
      for (uint32_t x = 0; x < c.width; ++x) {
        const bool inside = x >= c.rect.left &&
                            uint64_t{x} < uint64_t{c.rect.left} + c.rect.width && y >= c.rect.top &&
                            uint64_t{y} < uint64_t{c.rect.top} + c.rect.height;
        ASSERT_EQ(mask[y * c.width + x], !inside) << "pixel " << x << "," << y;
      }
    }
  }
}

TEST(BgrxBars, LetterboxedHdPictureLeavesThirtyRowsAboveAndBelow) {
  const std::vector<bool> mask = painted(1600, 960, letterbox(1920, 1080, 1600, 960));
  for (uint32_t y : {0u, 29u, 930u, 959u}) EXPECT_TRUE(mask[y * 1600 + 800]) << "row " << y;
  for (uint32_t y : {30u, 929u}) {
    EXPECT_FALSE(mask[y * 1600]) << "row " << y;
    EXPECT_FALSE(mask[y * 1600 + 1599]) << "row " << y;
  }
}

}  // namespace
}  // namespace velm::media::linux_platform
