#include "velm/stream/viewer/window_input.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace velm::stream {
namespace {

using proto::DevicePlatform;

TEST(WindowInput, PointerFractionsAreRelativeToThePresentedPicture) {
  struct Case {
    media::VideoRectangle picture;
    int32_t x, y;
    std::optional<PointerFractions> expected;
  };
  const Case cases[] = {
      {{0, 30, 1600, 900}, 0, 30, PointerFractions{0.0, 0.0}},
      {{0, 30, 1600, 900}, 800, 480, PointerFractions{0.5, 0.5}},
      {{0, 30, 1600, 900}, 1600, 930, PointerFractions{1.0, 1.0}},
      {{200, 0, 1200, 960}, 100, -48, PointerFractions{-100.0 / 1200, -0.05}},  // in a bar
      // Extreme client coordinates and offsets stay exact in double precision.
      {{4294967295u, 0, 1, 1},
       std::numeric_limits<int32_t>::min(),
       std::numeric_limits<int32_t>::max(),
       PointerFractions{-2147483648.0 - 4294967295.0, 2147483647.0}},
      // Nothing presented yet, or a picture without width or height: no position at all.
      {{0, 0, 0, 0}, 10, 10, std::nullopt},
      {{10, 10, 0, 900}, 10, 10, std::nullopt},
      {{10, 10, 1600, 0}, 10, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = pointer_fractions(c.picture, c.x, c.y);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.x << "," << c.y;
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->x, c.expected->x);
    EXPECT_DOUBLE_EQ(got->y, c.expected->y);
    EXPECT_FALSE(std::isnan(got->x) || std::isnan(got->y));
  }
}

TEST(WindowInput, ButtonNumbersAboveFourBecomeFive) {
  const std::pair<uint8_t, int32_t> cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4},
                                               {5, 5}, {0, 5}, {6, 5}, {255, 5}};
  for (auto [window, number] : cases) EXPECT_EQ(pointer_button_number(window), number) << +window;
}

TEST(WindowInput, AndroidTakesPrintableKeysAsText) {
  struct Case {
    uint32_t usage;
    bool as_text;
  };
  const Case cases[] = {{3, false},   {4, true},   {29, true},   {30, true},
                        {39, true},                                             // letters, digits
                        {40, false},  {41, false}, {42, false},  {43, false},   // Enter Esc BS Tab
                        {44, true},   {56, true},  {57, false},                 // space .. slash
                        {83, false},  {84, true},  {100, true},  {101, false},  // the keypad
                        {102, false}, {103, true}, {104, false}, {224, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(reaches_android_as_text(c.usage), c.as_text) << c.usage;
    // Android drops exactly these as keys; every other peer gets them all.
    EXPECT_EQ(key_input_event(c.usage, 0x1E, false, true, DevicePlatform::Android).has_value(),
              !c.as_text)
        << c.usage;
    EXPECT_TRUE(key_input_event(c.usage, 0x1E, false, true, DevicePlatform::Windows).has_value());
  }
}

TEST(WindowInput, KeyEventCarriesUsageStateAndNativeScanCode) {
  struct Case {
    std::optional<uint32_t> usage;
    uint32_t scan_code;
    bool extended;
    bool pressed;
    DevicePlatform::Value peer;
    bool sent;
    uint32_t native_scancode;
  };
  const Case cases[] = {
      {4, 0x1E, false, true, DevicePlatform::Linux, true, 0x1E},           // a
      {4, 0x1E, false, false, DevicePlatform::Windows, true, 0x1E},        // a released
      {88, 0x1C, true, true, DevicePlatform::Macos, true, 0xE01C},         // keypad Enter
      {40, 0x1C, false, true, DevicePlatform::Android, true, 0x1C},        // Enter on Android
      {4, 0x1E, false, true, DevicePlatform::Android, false, 0},           // a on Android: text
      {std::nullopt, 0x7F, false, true, DevicePlatform::Linux, false, 0},  // no usage
  };
  for (const auto& c : cases) {
    const auto event = key_input_event(c.usage, c.scan_code, c.extended, c.pressed, c.peer);
    ASSERT_EQ(event.has_value(), c.sent) << c.scan_code;
    if (!event) continue;
    ASSERT_TRUE(event->has_key());
    const auto& key = event->key();
    EXPECT_EQ(key.usb_hid_usage(), *c.usage);
    EXPECT_EQ(key.pressed(), c.pressed);
    EXPECT_FALSE(key.repeat());
    EXPECT_FALSE(key.has_modifiers());
    EXPECT_EQ(key.native_scancode(), c.native_scancode);
    EXPECT_EQ(key.native_platform(), DevicePlatform::Windows);
    EXPECT_TRUE(key.text().empty());
  }
}

TEST(WindowInput, CharactersReachOnlyAnAndroidPeerAsUtf8Text) {
  struct Case {
    uint32_t scalar;
    DevicePlatform::Value peer;
    std::optional<const char*> text;
  };
  const Case cases[] = {
      {'a', DevicePlatform::Android, "a"},
      {0xE9, DevicePlatform::Android, "\xC3\xA9"},
      {0x20AC, DevicePlatform::Android, "\xE2\x82\xAC"},
      {0x1F600, DevicePlatform::Android, "\xF0\x9F\x98\x80"},
      {0x10FFFF, DevicePlatform::Android, "\xF4\x8F\xBF\xBF"},
      {'a', DevicePlatform::Windows, std::nullopt},
      {'a', DevicePlatform::Linux, std::nullopt},
      {'a', DevicePlatform::Unspecified, std::nullopt},
      {0xD800, DevicePlatform::Android, std::nullopt},  // not a scalar value
      {0x110000, DevicePlatform::Android, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto event = character_input_event(c.scalar, c.peer);
    ASSERT_EQ(event.has_value(), c.text.has_value()) << c.scalar;
    if (!event) continue;
    ASSERT_TRUE(event->has_text());
    EXPECT_EQ(event->text().text(), *c.text);
  }
}

}  // namespace
}  // namespace velm::stream
