// The probe's own rules: its options, and the measures it reports (median, BT.709 luma and
// its PSNR, NAL unit types).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "probe_measures.hpp"
#include "probe_options.hpp"

namespace velm::media_probe {
namespace {

TEST(ProbeOptions, ReadsEachOptionAndFallsBackToTheEnvironment) {
  const std::vector<std::string_view> all = {"--display", ":7", "--seconds", "2.5",
                                             "--fps",     "30", "--bitrate", "4000000"};
  auto options = parse_probe_options(all, ":1");
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->display, ":7");
  EXPECT_DOUBLE_EQ(options->seconds, 2.5);
  EXPECT_EQ(options->fps, 30u);
  EXPECT_EQ(options->bitrate, 4'000'000u);

  auto defaults = parse_probe_options({}, ":3");
  ASSERT_TRUE(defaults.has_value()) << defaults.error();
  EXPECT_EQ(defaults->display, ":3");
  EXPECT_DOUBLE_EQ(defaults->seconds, 5);
  EXPECT_EQ(defaults->fps, 60u);
  EXPECT_EQ(defaults->bitrate, 16'000'000u);

  const std::vector<std::string_view> help = {"--help"};
  auto asked = parse_probe_options(help, nullptr);
  ASSERT_TRUE(asked.has_value()) << asked.error();
  EXPECT_TRUE(asked->help);
}

TEST(ProbeOptions, RejectsBadOptionsNamingThem) {
  struct Case {
    std::vector<std::string_view> args;
    const char* environment;
    std::string error;
  };
  const Case cases[] = {
      {{"--frobnicate"}, ":0", "unknown option: --frobnicate"},
      {{"--fps"}, ":0", "--fps: value missing"},
      {{"--fps", "0"}, ":0", "--fps: out of range: 0"},
      {{"--fps", "241"}, ":0", "--fps: out of range: 241"},
      {{"--fps", "60x"}, ":0", "--fps: not a number: \"60x\""},
      {{"--fps", "-5"}, ":0", "--fps: not a number: \"-5\""},
      {{"--seconds", "0"}, ":0", "--seconds: out of range: 0"},
      {{"--seconds", "nan"}, ":0", "--seconds: out of range: nan"},
      {{"--bitrate", "99999"}, ":0", "--bitrate: out of range: 99999"},
      {{"--bitrate", "99999999999"}, ":0", "--bitrate: not a number: \"99999999999\""},
      {{"--display", ""}, ":0", "--display: empty"},
      {{"--seconds", "1"}, nullptr, "no X display: give --display or set DISPLAY"},
  };
  for (const Case& c : cases) {
    auto options = parse_probe_options(c.args, c.environment);
    ASSERT_FALSE(options.has_value()) << c.error;
    EXPECT_EQ(options.error(), c.error);
  }
}

TEST(ProbeMeasures, MedianOfOddEvenAndEmptySamples) {
  EXPECT_DOUBLE_EQ(median({}), 0);
  EXPECT_DOUBLE_EQ(median({5}), 5);
  EXPECT_DOUBLE_EQ(median({9, 1, 5}), 5);
  EXPECT_DOUBLE_EQ(median({8, 1, 4, 2}), 3);
  EXPECT_DOUBLE_EQ(median({1, 100, 2, 3, 1000}), 3);
}

TEST(ProbeMeasures, LumaIsBt709LimitedRange) {
  struct Case {
    uint8_t red, green, blue, luma;
  };
  // BT.709 limited range: 16 + 219 x (0.2126 R + 0.7152 G + 0.0722 B) / 255; BT.601 would
  // give red 81, green 145, blue 41.
  const Case cases[] = {
      {255, 255, 255, 235}, {0, 0, 0, 16},   {255, 0, 0, 63},
      {0, 255, 0, 173},     {0, 0, 255, 32}, {128, 128, 128, 126},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bt709_limited_luma(c.red, c.green, c.blue), c.luma)
        << int{c.red} << ", " << int{c.green} << ", " << int{c.blue};
  }
}

TEST(ProbeMeasures, PsnrComparesLumaOfBgrxWithStridesRespected) {
  constexpr uint32_t kWidth = 3;
  constexpr uint32_t kHeight = 2;
  // Blue, green, red in memory order; two bytes of padding per BGRX row, one per luma row.
  std::vector<uint8_t> bgrx(kHeight * (kWidth * 4 + 2), 0xEE);
  std::vector<uint8_t> luma(kHeight * (kWidth + 1), 0xEE);
  const uint8_t colours[kHeight][kWidth][3] = {{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}},
                                               {{255, 255, 255}, {0, 0, 0}, {128, 128, 128}}};
  const uint8_t expected[kHeight][kWidth] = {{63, 173, 32}, {235, 16, 126}};
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint8_t* pixel = &bgrx[y * (kWidth * 4 + 2) + x * 4];
      pixel[0] = colours[y][x][2];
      pixel[1] = colours[y][x][1];
      pixel[2] = colours[y][x][0];
      luma[y * (kWidth + 1) + x] = expected[y][x];
    }
  }
  EXPECT_DOUBLE_EQ(
      luma_psnr_db(bgrx.data(), kWidth * 4 + 2, luma.data(), kWidth + 1, kWidth, kHeight),
      kIdenticalPsnrDb);

  // Every sample one off: a mean squared error of 1, 10 log10(255^2) dB.
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) luma[y * (kWidth + 1) + x] += (x % 2 == 0) ? 1 : -1;
  }
  EXPECT_NEAR(luma_psnr_db(bgrx.data(), kWidth * 4 + 2, luma.data(), kWidth + 1, kWidth, kHeight),
              20 * std::log10(255.0), 1e-9);
  EXPECT_DOUBLE_EQ(luma_psnr_db(bgrx.data(), 0, luma.data(), 0, 0, 0), 0);
}

TEST(ProbeMeasures, NalTypesOfAnnexBStreams) {
  struct Case {
    std::vector<uint8_t> stream;
    std::vector<uint8_t> types;
  };
  const Case cases[] = {
      // SPS, PPS with four-byte start codes, then an IDR slice with a three-byte one.
      {{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x80}, {7, 8, 5}},
      // A non-IDR slice; the reference bits (0x41 = nal_ref_idc 2) are not part of the type.
      {{0, 0, 0, 1, 0x41, 0x9A, 0x00}, {1}},
      // Leading garbage, and a start code with nothing after it.
      {{0x12, 0x34, 0, 0, 1, 0x06, 0x05, 0, 0, 1}, {6}},
      {{}, {}},
      {{0, 0, 1}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(annexb_nal_types(c.stream), c.types);
}

}  // namespace
}  // namespace velm::media_probe
