// The host's pure rules: encoded size, pacing, pointer shapes and position, shared state.
#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "velm/proto/in_session.hpp"
#include "velm/proto/stream_header.hpp"
#include "velm/stream/host/encoded_size.hpp"
#include "velm/stream/host/host_state.hpp"
#include "velm/stream/host/pacing.hpp"
#include "velm/stream/host/pointer_rules.hpp"

namespace velm::stream {
namespace {

TEST(EncodedSize, FollowsTheAdapterAndThePixelCap) {
  constexpr uint32_t kIntel = 0x8086;
  constexpr uint32_t kNvidia = 0x10DE;
  struct Case {
    uint32_t width, height, vendor;
    std::optional<uint32_t> max_pixels;
    EncodedSize expected;
  };
  const Case cases[] = {
      {3840, 2160, kIntel, std::nullopt, {2022, 1138}},
      {1920, 1200, kIntel, std::nullopt, {1920, 1200}},  // exactly the budget
      {1920, 1080, kNvidia, 1'024'000u, {1348, 758}},
      {1365, 767, kNvidia, std::nullopt, {1364, 766}},
      {3840, 2160, kNvidia, std::nullopt, {3840, 2160}},  // no budget without Intel or a cap
      {1365, 767, kIntel, std::nullopt, {1364, 766}},     // within the budget: odd bits cleared
      {4000, 1, kNvidia, 1u, {62, 2}},                    // sides never below 2 when scaled
      {1, 1, kNvidia, std::nullopt, {0, 0}},
      {65535, 65535, kNvidia, 2'304'000u, {1516, 1516}},  // w x h beyond 32 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoded_size(c.width, c.height, pixel_budget(c.vendor, c.max_pixels)), c.expected)
        << c.width << "x" << c.height << " vendor " << c.vendor;
  }
}

TEST(EncodedSize, BudgetIsTheCapElseIntelsDefault) {
  EXPECT_EQ(pixel_budget(0x8086, std::nullopt), kDefaultPixelBudget);
  EXPECT_EQ(pixel_budget(0x8086, 5u), 5u);
  EXPECT_EQ(pixel_budget(0x1002, 7u), 7u);
  EXPECT_EQ(pixel_budget(0x1002, std::nullopt), std::nullopt);
}

TEST(Pacing, SubmitsAfterNineTenthsOfTheInterval) {
  EXPECT_EQ(pacing_interval_us(60), 16'666u);
  EXPECT_EQ(pacing_interval_us(0), 1'000'000u);
  struct Case {
    uint64_t now;
    std::optional<uint64_t> last;
    bool due;
  };
  const uint64_t interval = 16'666;  // nine tenths: 14,999
  const Case cases[] = {
      {0, std::nullopt, true}, {1'000, 1'000, false}, {15'998, 1'000, false},
      {15'999, 1'000, true},   {500, 1'000, false},  // the clock went back
      {UINT64_MAX, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(submission_due(c.now, c.last, interval), c.due) << c.now;
  }
}

media::PointerShape solid_shape(uint32_t width, uint32_t height, uint8_t value) {
  media::PointerShape shape;
  shape.width = width;
  shape.height = height;
  shape.rgba.assign(size_t{width} * height * 4, value);
  return shape;
}

TEST(PointerRules, ShapeChangesBySizeOrBytesButNotHotspot) {
  const media::PointerShape wide = solid_shape(64, 32, 9);
  media::PointerShape tall = solid_shape(32, 64, 9);  // the same bytes
  media::PointerShape moved_hotspot = wide;
  moved_hotspot.hotspot_x = 10;
  media::PointerShape other_pixel = wide;
  other_pixel.rgba[5] = 1;
  EXPECT_TRUE(pointer_image_changed(wide, tall));
  EXPECT_FALSE(pointer_image_changed(wide, moved_hotspot));
  EXPECT_TRUE(pointer_image_changed(wide, other_pixel));
  EXPECT_FALSE(pointer_image_changed(wide, wide));
}

TEST(PointerRules, ShapesThatFitTravelUnchanged) {
  media::PointerShape shape = solid_shape(256, 256, 200);  // 262,144 bytes of pixels
  shape.hotspot_x = 3;
  auto fitted = fit_pointer_shape(shape, 1, proto::kControlMaxFrameLen);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(*fitted, shape);
}

TEST(PointerRules, TooLargeShapesShrinkByAnIntegerFactorUntilTheirMessageFits) {
  struct Case {
    uint32_t width, height, hotspot_x, hotspot_y;
    uint32_t expected_width, expected_height, expected_hot_x, expected_hot_y;
  };
  const Case cases[] = {
      {512, 512, 100, 511, 256, 256, 50, 255},           // 1 MiB of pixels: halved
      {131'070, 1, 131'069, 0, 65'535, 1, 65'534, 0},    // pixels fit, the message does not
      {1024, 1024, 1023, 7, 342, 342, 341, 2},           // 4 MiB: thirds, sides rounded up
      {600'000, 1, 599'999, 0, 120'000, 1, 119'999, 0},  // a very wide strip
  };
  for (const auto& c : cases) {
    media::PointerShape shape = solid_shape(c.width, c.height, 77);
    shape.hotspot_x = c.hotspot_x;
    shape.hotspot_y = c.hotspot_y;
    auto fitted = fit_pointer_shape(shape, 4'000'000'000u, proto::kControlMaxFrameLen);
    ASSERT_TRUE(fitted) << c.width;
    EXPECT_EQ(fitted->width, c.expected_width) << c.width;
    EXPECT_EQ(fitted->height, c.expected_height) << c.width;
    EXPECT_EQ(fitted->hotspot_x, c.expected_hot_x) << c.width;
    EXPECT_EQ(fitted->hotspot_y, c.expected_hot_y) << c.width;
    const auto message = make_cursor_shape_message(*fitted, 4'000'000'000u);
    EXPECT_LE(message.ByteSizeLong(), proto::kControlMaxFrameLen) << c.width;
    // What the viewer checks before it converts the image.
    EXPECT_TRUE(proto::cursor_image(message.cursorshape())) << c.width;
  }
}

TEST(PointerRules, ShrinkingAveragesBlocksWeightedByAlpha) {
  // 1000 x 500 (2,000,000 bytes): factor 2. Each 2 x 2 block: one opaque red pixel, three
  // transparent white ones; the result is red at a quarter of the alpha, not a washed-out pink.
  media::PointerShape shape;
  shape.width = 1000;
  shape.height = 500;
  shape.rgba.resize(size_t{1000} * 500 * 4);
  for (uint32_t y = 0; y < 500; ++y) {
    for (uint32_t x = 0; x < 1000; ++x) {
      uint8_t* p = &shape.rgba[(size_t{y} * 1000 + x) * 4];
      const bool red = x % 2 == 0 && y % 2 == 0;
      p[0] = 255;
      p[1] = red ? 0 : 255;
      p[2] = red ? 0 : 255;
      p[3] = red ? 255 : 0;
    }
  }
  auto fitted = fit_pointer_shape(shape, 1, proto::kControlMaxFrameLen);
  ASSERT_TRUE(fitted);
  ASSERT_EQ(fitted->width, 500u);
  ASSERT_EQ(fitted->height, 250u);
  const uint8_t* first = fitted->rgba.data();
  EXPECT_EQ((std::array<uint8_t, 4>{first[0], first[1], first[2], first[3]}),
            (std::array<uint8_t, 4>{255, 0, 0, 63}));
}

TEST(PointerRules, ShapeWithoutItsPixelsIsNotShrunk) {
  // Too large to travel as it is, yet short of its 1024 x 1024 pixels: nothing to shrink.
  media::PointerShape shape = solid_shape(1024, 1024, 1);
  shape.rgba.resize(600'000);
  EXPECT_FALSE(fit_pointer_shape(shape, 1, proto::kControlMaxFrameLen));
  // One that fits travels as it is; the viewer's own check refuses its image.
  shape.rgba.resize(100);
  EXPECT_EQ(fit_pointer_shape(shape, 1, proto::kControlMaxFrameLen), shape);
}

TEST(PointerRules, HotspotPositionSaturatesInsteadOfWrapping) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    int32_t corner_x, corner_y, x, y;
    uint32_t hot_x, hot_y;
    DesktopPoint expected;
  };
  const Case cases[] = {
      {-1920, 0, 100, 50, 3, 4, {-1817, 54}},
      {kMax, kMax, kMax, 1, 0, 0, {kMax, kMax}},
      {kMin, 0, kMin, 0, 0, 0, {kMin, 0}},
      {0, 0, -5, -5, 4'000'000'000u, 0, {kMax, -5}},
      {kMin, 0, 0, 0, 4'000'000'000u, 0, {1'852'516'352, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hotspot_position(c.corner_x, c.corner_y, c.x, c.y, c.hot_x, c.hot_y), c.expected);
  }
}

TEST(HostSharedState, RequestsAndSettingsBetweenTwoTakesCountOnce) {
  HostShared shared;
  EXPECT_TRUE(take_keyframe_wanted(*shared.keyframe_wanted));  // a new stream starts with one
  shared.keyframe_wanted->store(true);
  shared.keyframe_wanted->store(true);
  EXPECT_TRUE(take_keyframe_wanted(*shared.keyframe_wanted));
  EXPECT_FALSE(take_keyframe_wanted(*shared.keyframe_wanted));

  store_pending_settings(*shared.pending_settings, HostSettings{std::nullopt, 1u, 30, 1});
  store_pending_settings(*shared.pending_settings, HostSettings{std::nullopt, 2u, 30, 2});
  EXPECT_EQ(take_pending_settings(*shared.pending_settings),
            (HostSettings{std::nullopt, 2u, 30, 2}));
  EXPECT_EQ(take_pending_settings(*shared.pending_settings), std::nullopt);
}

}  // namespace
}  // namespace velm::stream
