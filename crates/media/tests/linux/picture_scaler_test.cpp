#include "linux/picture_scaler.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "linux/yuv_test_picture.hpp"

namespace velm::media::linux_platform {
namespace {

using testing::solid_picture;
using testing::Yuv;
using testing::yuv_picture;

struct Rgb {
  int red, green, blue;
};

constexpr uint8_t kUntouched = 0x5A;

struct Canvas {
  Canvas(uint32_t w, uint32_t h)
      : width(w), height(h), stride(size_t{w} * 4 + 16), bytes(stride * h, kUntouched) {}
  BgrxTarget target() { return BgrxTarget{bytes.data(), stride, width, height}; }
  Rgb at(uint32_t x, uint32_t y) const {
    const uint8_t* p = &bytes[y * stride + x * 4];
    return Rgb{p[2], p[1], p[0]};
  }
  bool untouched(uint32_t x, uint32_t y) const {
    const uint8_t* p = &bytes[y * stride + x * 4];
    return p[0] == kUntouched && p[1] == kUntouched && p[2] == kUntouched;
  }
  uint32_t width, height;
  size_t stride;
  std::vector<uint8_t> bytes;
};

::testing::AssertionResult near(Rgb actual, Rgb expected, int tolerance) {
  if (std::abs(actual.red - expected.red) <= tolerance &&
      std::abs(actual.green - expected.green) <= tolerance &&
      std::abs(actual.blue - expected.blue) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "got " << actual.red << "," << actual.green << "," << actual.blue << " want "
         << expected.red << "," << expected.green << "," << expected.blue;
}

TEST(PictureScaler, ConvertsLimitedRangeColoursByThePicturesMatrix) {
  struct Case {
    const char* name;
    Yuv yuv;
    AVColorSpace space;
    AVColorRange range;
    Rgb rgb;
  };
  const Case cases[] = {
      {"white", testing::kYuvWhite, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, {255, 255, 255}},
      {"black", testing::kYuvBlack, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, {0, 0, 0}},
      {"red", testing::kYuvRed, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, {255, 0, 0}},
      {"green", testing::kYuvGreen, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, {0, 255, 0}},
      {"blue", testing::kYuvBlue, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, {0, 0, 255}},
      {"red, matrix not named",
       testing::kYuvRed,
       AVCOL_SPC_UNSPECIFIED,
       AVCOL_RANGE_UNSPECIFIED,
       {255, 0, 0}},
      {"red in BT.601", {81, 90, 240}, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, {255, 0, 0}},
      {"grey at full range", {128, 128, 128}, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, {128, 128, 128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AvFramePtr picture = yuv_picture(
        64, 48, [&](int, int) { return c.yuv; }, c.space, c.range);
    ASSERT_TRUE(picture);
    Canvas canvas(64, 48);
    PictureScaler scaler;
    ASSERT_TRUE(scaler.scale(*picture, 64, 48, canvas.target(), {0, 0, 64, 48}));
    for (uint32_t y : {0u, 23u, 47u}) {
      for (uint32_t x : {0u, 31u, 63u}) {
        EXPECT_TRUE(near(canvas.at(x, y), c.rgb, 3)) << "pixel " << x << "," << y;
      }
    }
  }
}

TEST(PictureScaler, ShowsOnlyTheTopLeftVideoAreaInsideTheRegion) {
  // A 1920 x 1088 decoder picture of a 1920 x 1080 stream: the 8 padding rows are green and
  // the right half of the picture blue, so a scaler that reads the padding or misplaces the
  // picture shows it.
  AvFramePtr picture = yuv_picture(1920, 1088, [](int x, int y) {
    if (y >= 1080) return testing::kYuvGreen;
    return x < 960 ? testing::kYuvRed : testing::kYuvBlue;
  });
  ASSERT_TRUE(picture);
  Canvas canvas(1600, 960);
  PictureScaler scaler;
  const VideoRectangle region = letterbox(1920, 1080, 1600, 960);
  ASSERT_EQ(region, (VideoRectangle{0, 30, 1600, 900}));
  ASSERT_TRUE(scaler.scale(*picture, 1920, 1080, canvas.target(), region));

  for (uint32_t x = 0; x < 1600; x += 7) {
    for (uint32_t y : {0u, 29u, 930u, 959u}) ASSERT_TRUE(canvas.untouched(x, y)) << x << "," << y;
  }
  for (uint32_t y = 30; y < 930; ++y) {
    ASSERT_TRUE(near(canvas.at(10, y), {255, 0, 0}, 3)) << "row " << y;
    ASSERT_TRUE(near(canvas.at(1590, y), {0, 0, 255}, 3)) << "row " << y;
    ASSERT_TRUE(near(canvas.at(790, y), {255, 0, 0}, 3)) << "row " << y;
    ASSERT_TRUE(near(canvas.at(810, y), {0, 0, 255}, 3)) << "row " << y;
  }
  // Padding past each row is outside the image and stays as it was.
  for (uint32_t y = 0; y < 960; ++y) ASSERT_EQ(canvas.bytes[y * canvas.stride + 6400], kUntouched);
}

TEST(PictureScaler, VideoLargerThanThePictureIsLimitedToIt) {
  AvFramePtr picture = solid_picture(32, 16, testing::kYuvWhite);
  Canvas canvas(32, 16);
  PictureScaler scaler;
  ASSERT_TRUE(scaler.scale(*picture, 5000, 0, canvas.target(), {0, 0, 32, 16}));
  EXPECT_TRUE(near(canvas.at(31, 15), {255, 255, 255}, 3));
}

TEST(PictureScaler, RegionOutsideTheTargetOrWithoutAreaWritesNothing) {
  AvFramePtr picture = solid_picture(32, 16, testing::kYuvWhite);
  PictureScaler scaler;
  for (VideoRectangle region :
       {VideoRectangle{0, 0, 0, 16}, VideoRectangle{0, 0, 32, 0}, VideoRectangle{1, 0, 32, 16},
        VideoRectangle{0, 1, 32, 16}, VideoRectangle{0xFFFFFFF0, 0, 32, 16}}) {
    Canvas canvas(32, 16);
    ASSERT_TRUE(scaler.scale(*picture, 32, 16, canvas.target(), region));
    EXPECT_EQ(canvas.bytes, std::vector<uint8_t>(canvas.bytes.size(), kUntouched));
  }
  EXPECT_EQ(scaler.cached(), 0u);
}

TEST(PictureScaler, KeepsOneContextPerSizePairAndEmptiesTheCacheWhenFull) {
  AvFramePtr picture = solid_picture(64, 64, testing::kYuvWhite);
  Canvas canvas(64, 64);
  PictureScaler scaler;
  ASSERT_TRUE(scaler.scale(*picture, 64, 64, canvas.target(), {0, 0, 64, 64}));
  ASSERT_TRUE(scaler.scale(*picture, 64, 64, canvas.target(), {0, 0, 64, 64}));
  EXPECT_EQ(scaler.cached(), 1u);
  ASSERT_TRUE(scaler.scale(*picture, 64, 64, canvas.target(), {8, 0, 48, 64}));
  ASSERT_TRUE(scaler.scale(*picture, 32, 64, canvas.target(), {8, 0, 48, 64}));
  EXPECT_EQ(scaler.cached(), 3u);
  for (uint32_t w = 1; scaler.cached() < kMaxCachedScalers; ++w) {
    ASSERT_TRUE(scaler.scale(*picture, 64, 64, canvas.target(), {0, 0, w, 64}));
  }
  ASSERT_TRUE(scaler.scale(*picture, 64, 64, canvas.target(), {0, 0, 63, 63}));
  EXPECT_EQ(scaler.cached(), 1u);
}

TEST(PictureScaler, PixelFormatItCannotReadIsAnError) {
  AvFramePtr picture = solid_picture(32, 16, testing::kYuvWhite);
  picture->format = AV_PIX_FMT_VAAPI;
  Canvas canvas(32, 16);
  PictureScaler scaler;
  const MediaResult<void> result = scaler.scale(*picture, 32, 16, canvas.target(), {0, 0, 32, 16});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "not available: scaling from pixel format vaapi");
}

}  // namespace
}  // namespace velm::media::linux_platform
