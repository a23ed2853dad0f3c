// The swscale converter: pure colours come out as their BT.709 limited-range values, at 1:1 and
// when scaling, in the NV12 layout the encoders take.
#include "linux/swscale_converter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "linux/memory_bgrx_image.hpp"

namespace velm::media::linux_platform {
namespace {

struct Ycbcr {
  int y = 0;
  int cb = 0;
  int cr = 0;
};

// BT.709 from full-range RGB to limited-range YCbCr, straight from the matrix.
Ycbcr bt709_limited(int red, int green, int blue) {
  const double r = red / 255.0;
  const double g = green / 255.0;
  const double b = blue / 255.0;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {static_cast<int>(std::lround(16 + 219 * y)),
          static_cast<int>(std::lround(128 + 224 * (b - y) / 1.8556)),
          static_cast<int>(std::lround(128 + 224 * (r - y) / 1.5748))};
}

struct Colour {
  const char* name;
  int red;
  int green;
  int blue;
};

constexpr Colour kColours[] = {
    {"white", 255, 255, 255}, {"black", 0, 0, 0},  {"red", 255, 0, 0},
    {"green", 0, 255, 0},     {"blue", 0, 0, 255},
};

struct Sizes {
  uint32_t capture_width;
  uint32_t capture_height;
  uint32_t width;
  uint32_t height;
};

class ConverterColours : public ::testing::TestWithParam<Sizes> {};

TEST_P(ConverterColours, PureColoursGiveTheirBt709LimitedValues) {
  const Sizes sizes = GetParam();
  MemoryBgrxImage image(sizes.capture_width, sizes.capture_height);
  auto converter = SwscaleConverter::create(
      image, ConverterFormat{sizes.capture_width, sizes.capture_height, sizes.width, sizes.height,
                             AV_PIX_FMT_NV12, kConverterThreads});
  ASSERT_TRUE(converter) << converter.error().message();
  auto slot = (*converter)->create_slot();
  ASSERT_TRUE(slot) << slot.error().message();
  const AVFrame& frame = static_cast<AvInputSlot&>(**slot).frame();
  ASSERT_EQ(frame.width, static_cast<int>(sizes.width));
  ASSERT_EQ(frame.height, static_cast<int>(sizes.height));

  for (const Colour& colour : kColours) {
    SCOPED_TRACE(colour.name);
    image.fill(static_cast<uint8_t>(colour.red), static_cast<uint8_t>(colour.green),
               static_cast<uint8_t>(colour.blue));
    ASSERT_TRUE((*converter)->convert(**slot));
    const Ycbcr expected = bt709_limited(colour.red, colour.green, colour.blue);
    // Every pixel of a flat image, in the first, middle and last rows and columns.
    for (uint32_t y : {0u, sizes.height / 2, sizes.height - 1}) {
      for (uint32_t x : {0u, sizes.width / 2, sizes.width - 1}) {
        SCOPED_TRACE("at " + std::to_string(x) + "," + std::to_string(y));
        const uint8_t luma = frame.data[0][y * frame.linesize[0] + x];
        const uint8_t* chroma = frame.data[1] + (y / 2) * frame.linesize[1] + (x / 2) * 2;
        EXPECT_NEAR(luma, expected.y, 1);
        EXPECT_NEAR(chroma[0], expected.cb, 1);
        EXPECT_NEAR(chroma[1], expected.cr, 1);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ConverterColours,
                         ::testing::Values(Sizes{64, 48, 64, 48}, Sizes{1920, 1080, 1920, 1080},
                                           Sizes{1920, 1080, 1348, 758}),
                         [](const ::testing::TestParamInfo<Sizes>& param) {
                           const Sizes& s = param.param;
                           return std::to_string(s.capture_width) + "x" +
                                  std::to_string(s.capture_height) + "To" +
                                  std::to_string(s.width) + "x" + std::to_string(s.height);
                         });

TEST(SwscaleConverter, ReadsOnlyTheCaptureRectangleOfALargerImage) {
  // The capture size may be smaller than the image's storage; the rest must not leak in.
  MemoryBgrxImage image(96, 64);
  image.fill(255, 255, 255);
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = 64; x < 96; ++x) image.set_pixel(x, y, 0, 0, 0);
  }
  auto converter =
      SwscaleConverter::create(image, ConverterFormat{64, 64, 64, 64, AV_PIX_FMT_NV12, 1});
  ASSERT_TRUE(converter);
  auto slot = (*converter)->create_slot();
  ASSERT_TRUE(slot);
  ASSERT_TRUE((*converter)->convert(**slot));
  const AVFrame& frame = static_cast<AvInputSlot&>(**slot).frame();
  EXPECT_NEAR(frame.data[0][10 * frame.linesize[0] + 63], 235, 1);
}

TEST(SwscaleConverter, RefusesSizesOutsideTheImageAndForeignSlots) {
  MemoryBgrxImage image(32, 32);
  auto too_big = SwscaleConverter::create(image, ConverterFormat{64, 32, 32, 32});
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().message().find("creating the frame converter"), std::string::npos);

  auto converter = SwscaleConverter::create(image, ConverterFormat{32, 32, 32, 32});
  auto other = SwscaleConverter::create(image, ConverterFormat{32, 32, 16, 16});
  ASSERT_TRUE(converter);
  ASSERT_TRUE(other);
  auto foreign = (*other)->create_slot();
  ASSERT_TRUE(foreign);
  auto converted = (*converter)->convert(**foreign);
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().message(), "converting a frame: a slot of another converter");
}

}  // namespace
}  // namespace velm::media::linux_platform
