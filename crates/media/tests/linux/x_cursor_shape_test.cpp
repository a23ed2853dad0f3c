#include <gtest/gtest.h>

#include <vector>

#include "linux/x_cursor_shape.hpp"

namespace velm::media::linux_platform {
namespace {

TEST(StraightPointerShape, UnpremultipliesEachPixel) {
  struct Case {
    unsigned long argb;
    std::vector<uint8_t> rgba;
  };
  const Case cases[] = {
      {0xff102030, {0x10, 0x20, 0x30, 0xff}},  // opaque: unchanged
      {0x00000000, {0, 0, 0, 0}},              // transparent
      {0x00ffffff, {0, 0, 0, 0}},              // alpha 0 drops the colour (additive)
      {0x80400000, {0x80, 0x00, 0x00, 0x80}},  // 0x40 * 255 / 128 = 127.5 -> 128
      {0x01010000, {0xff, 0x00, 0x00, 0x01}},  // 1 / 1
      {0x10ff8000, {0xff, 0xff, 0x00, 0x10}},  // colour above alpha: capped
      {0xffffffff00000000ul | 0x80808080ul, {0xff, 0xff, 0xff, 0x80}},  // high bits ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argb);
    unsigned long pixel = c.argb;
    auto shape = straight_pointer_shape(1, 1, 0, 0, std::span(&pixel, 1));
    ASSERT_TRUE(shape.has_value());
    EXPECT_EQ(shape->rgba, c.rgba);
  }
}

TEST(StraightPointerShape, SizeHotspotAndShortInput) {
  std::vector<unsigned long> pixels(6, 0xff000000);
  auto shape = straight_pointer_shape(3, 2, -4, 1, pixels);
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(std::tuple(shape->width, shape->height, shape->hotspot_x, shape->hotspot_y),
            std::tuple(3u, 2u, 0u, 1u));
  EXPECT_EQ(shape->rgba.size(), 24u);
  EXPECT_FALSE(straight_pointer_shape(4, 2, 0, 0, pixels).has_value());
  EXPECT_FALSE(straight_pointer_shape(0, 2, 0, 0, pixels).has_value());
}

}  // namespace
}  // namespace velm::media::linux_platform
