#include "linux/xtest_input_rules.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "velm/media/input/input_injector.hpp"

namespace velm::media::linux_platform {
namespace {

TEST(XTestInputRules, EveryPixelRoundTripsThroughTheAbsoluteRecord) {
  for (const int32_t size : {2, 3, 7, 1080, 1920, 3840, 32767, 32768}) {
    const VirtualScreen screen{0, 0, size, size};
    for (int32_t pixel = 0; pixel < size; ++pixel) {
      const AbsolutePoint record = absolute_point(screen, pixel, pixel);
      ASSERT_EQ(absolute_to_pixel(record.x, size), pixel) << "size " << size;
    }
  }
}

TEST(XTestInputRules, AbsoluteCoordinatesOutsideTheRangeClampToTheEdges) {
  EXPECT_EQ(absolute_to_pixel(-5, 1920), 0);
  EXPECT_EQ(absolute_to_pixel(0, 1920), 0);
  EXPECT_EQ(absolute_to_pixel(65535, 1920), 1919);
  EXPECT_EQ(absolute_to_pixel(70000, 1920), 1919);
  EXPECT_EQ(absolute_to_pixel(32768, 1), 0);
  EXPECT_EQ(absolute_to_pixel(32768, 0), 0);
  EXPECT_EQ(absolute_to_pixel(32768, -4), 0);
}

TEST(XTestInputRules, ButtonFlagsBecomeXButtons) {
  struct Case {
    uint32_t flags;
    int32_t data;
    std::vector<XButtonAction> actions;
  };
  const Case cases[] = {
      {0x0002, 0, {{1, true}}},
      {0x0004, 0, {{1, false}}},
      {0x0008, 0, {{3, true}}},
      {0x0010, 0, {{3, false}}},
      {0x0020, 0, {{2, true}}},
      {0x0040, 0, {{2, false}}},
      {0x0080, 1, {{8, true}}},
      {0x0100, 1, {{8, false}}},
      {0x0080, 2, {{9, true}}},
      {0x0100, 2, {{9, false}}},
      {0x0080, 3, {}},
      {0x0001, 0, {}},
      {0x8001, 0, {}},
      {0x0800, 120, {}},
      {0x0006, 0, {{1, true}, {1, false}}},
      {0x000A, 0, {{1, true}, {3, true}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mouse_record_buttons(SyntheticMouse{0, 0, c.data, c.flags}), c.actions)
        << "flags " << std::hex << c.flags;
  }
}

TEST(XTestInputRules, WheelUnitsBecomeWholeClicksWithTheRestCarried) {
  struct Case {
    std::vector<int32_t> units;
    std::vector<int32_t> clicks;
    int32_t carry;
  };
  const Case cases[] = {
      {{120}, {1}, 0},
      {{-120}, {-1}, 0},
      {{360}, {3}, 0},
      {{40, 40, 39}, {0, 0, 0}, 119},
      {{40, 40, 40}, {0, 0, 1}, 0},
      {{-3, -3, -114}, {0, 0, -1}, 0},
      {{100, -100}, {0, 0}, 0},
      {{130, -20}, {1, 0}, -10},
      {{2147483647, 2147483647}, {17895697, 17895697}, 7},
  };
  for (const Case& c : cases) {
    WheelCarry wheel;
    std::vector<int32_t> clicks;
    for (const int32_t units : c.units) clicks.push_back(wheel.add(units));
    EXPECT_EQ(clicks, c.clicks);
    EXPECT_EQ(wheel.carry(), c.carry);
  }
}

TEST(XTestInputRules, Utf16UnitsPairIntoCharacters) {
  struct Case {
    std::vector<uint16_t> downs;
    std::vector<std::optional<char32_t>> typed;
  };
  const Case cases[] = {
      {{0x41}, {U'A'}},
      {{0xE9, 0x20AC}, {U'é', U'€'}},
      {{0xD83D, 0xDE00}, {std::nullopt, U'😀'}},
      {{0xDBFF, 0xDFFF}, {std::nullopt, U'\U0010FFFF'}},
      // A lone low surrogate, and a high one followed by no low one, type nothing.
      {{0xDE00, 0x41}, {std::nullopt, U'A'}},
      {{0xD83D, 0x41, 0xDE00}, {std::nullopt, U'A', std::nullopt}},
      {{0xD83D, 0xD83D, 0xDE00}, {std::nullopt, std::nullopt, U'😀'}},
  };
  for (const Case& c : cases) {
    std::optional<uint16_t> pending;
    std::vector<std::optional<char32_t>> typed;
    for (const uint16_t unit : c.downs) typed.push_back(utf16_unit_down(unit, pending));
    EXPECT_EQ(typed, c.typed);
  }
}

TEST(XTestInputRules, CharactersGetTheirKeysyms) {
  struct Case {
    char32_t character;
    unsigned long keysym;
  };
  const Case cases[] = {
      {U'a', XK_a},
      {U' ', XK_space},
      {U'~', XK_asciitilde},
      {U'é', XK_eacute},
      {0xA0, XK_nobreakspace},
      {U'ÿ', XK_ydiaeresis},
      {U'€', 0x010020AC},
      {U'😀', 0x0101F600},
      {U'\t', XK_Tab},
      {U'\n', XK_Return},
      {U'\r', XK_Return},
      {0x08, XK_BackSpace},
      {0x1B, XK_Escape},
      {0x7F, XK_Delete},
      {0x00, 0ul},
      {0x07, 0ul},
      {0x85, 0ul},
      {0xD800, 0ul},
      {0x110000, 0ul},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(character_keysym(c.character), c.keysym)
        << "U+" << std::hex << static_cast<uint32_t>(c.character);
  }
}

}  // namespace
}  // namespace velm::media::linux_platform
