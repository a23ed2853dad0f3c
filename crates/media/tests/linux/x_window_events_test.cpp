#include "linux/x_window_events.hpp"

#include <gtest/gtest.h>
// After gtest: X's macros (None, Bool) clash with its names.
#include <X11/X.h>

#include <optional>
#include <string>
#include <vector>

namespace velm::media::linux_platform {
namespace {

using Kind = ViewerWindowEvent::Kind;

ViewerWindowEvent make(Kind kind, uint8_t detail, uint8_t pressed, int32_t first, int32_t second) {
  return ViewerWindowEvent{kind, detail, pressed, static_cast<uint32_t>(first),
                           static_cast<uint32_t>(second)};
}

TEST(XWindowEvents, PointerButtonsAndWheelClicks) {
  struct Case {
    unsigned int x_button;
    bool pressed;
    std::optional<ViewerWindowEvent> expected;
  };
  const Case cases[] = {
      {1, true, make(Kind::Button, 1, 1, -5, 7)},
      {1, false, make(Kind::Button, 1, 0, -5, 7)},
      {3, true, make(Kind::Button, 2, 1, -5, 7)},
      {3, false, make(Kind::Button, 2, 0, -5, 7)},
      {2, true, make(Kind::Button, 3, 1, -5, 7)},
      {2, false, make(Kind::Button, 3, 0, -5, 7)},
      {8, true, make(Kind::Button, 4, 1, -5, 7)},
      {8, false, make(Kind::Button, 4, 0, -5, 7)},
      {9, true, make(Kind::Button, 5, 1, -5, 7)},
      {9, false, make(Kind::Button, 5, 0, -5, 7)},
      {4, true, make(Kind::Wheel, 0, 0, 0, 120)},
      {4, false, std::nullopt},
      {5, true, make(Kind::Wheel, 0, 0, 0, -120)},
      {5, false, std::nullopt},
      {6, true, make(Kind::Wheel, 0, 0, -120, 0)},
      {6, false, std::nullopt},
      {7, true, make(Kind::Wheel, 0, 0, 120, 0)},
      {7, false, std::nullopt},
      {0, true, std::nullopt},
      {10, true, std::nullopt},
      {255, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "X button " << c.x_button << (c.pressed ? " down" : " up"));
    EXPECT_EQ(pointer_button_event(c.x_button, c.pressed, -5, 7), c.expected);
  }
}

TEST(XWindowEvents, KeyEventCarriesScanCodeAndExtendedFlag) {
  EXPECT_EQ(key_event(ScanCode{0x1C, true}, true), make(Kind::Key, 1, 1, 0x1C, 0));
  EXPECT_EQ(key_event(ScanCode{0x45, false}, false), make(Kind::Key, 0, 0, 0x45, 0));
}

TEST(XWindowEvents, TypedTextBecomesScalarsWithoutControlCharacters) {
  struct Case {
    std::string utf8;
    std::vector<uint32_t> scalars;
  };
  const Case cases[] = {
      {"a", {'a'}},
      {" ~", {' ', '~'}},
      {"\r", {}},
      {"\t\b\x1b", {}},
      {"\x7f", {}},
      {"\xc2\x80", {}},                 // U+0080, a C1 control
      {"\xc2\x9f", {}},                 // U+009F
      {"\xc2\xa0", {0xA0}},             // first character after the C1 block
      {"\xc3\xa9", {0xE9}},             // é
      {"\xe2\x82\xac", {0x20AC}},       // €
      {"\xf0\x9f\x98\x80", {0x1F600}},  // one scalar, not a surrogate pair
      {"a\xff"
       "b",
       {'a', 'b'}},  // a stray byte is skipped
      {"\xed\xa0\x80"
       "c",
       {'c'}},           // an encoded surrogate is not a character
      {"\xe2\x82", {}},  // truncated sequence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "text of " << c.utf8.size() << " bytes");
    std::vector<ViewerWindowEvent> expected;
    for (uint32_t scalar : c.scalars) expected.push_back(make(Kind::Character, 0, 0, scalar, 0));
    EXPECT_EQ(character_events(c.utf8), expected);
  }
}

TEST(XWindowEvents, KeysymsNameTheirCharactersWithoutAnInputMethod) {
  struct Case {
    unsigned long keysym;
    std::optional<uint32_t> scalar;
  };
  const Case cases[] = {
      {0x61, 'a'},                // XK_a
      {0x20, ' '},                // XK_space
      {0x7E, '~'},                // XK_asciitilde
      {0xE9, 0xE9},               // XK_eacute
      {0xA0, 0xA0},               // XK_nobreakspace
      {0x10020AC, 0x20AC},        // Unicode keysym of the euro sign
      {0x101F600, 0x1F600},       // Unicode keysym beyond the BMP
      {0x100001B, std::nullopt},  // a control character as a Unicode keysym
      {0x1000085, std::nullopt},  // a C1 control
      {0x100D800, std::nullopt},  // a surrogate is no character
      {0x1110000, std::nullopt},  // past the last code point
      {0xFF0D, std::nullopt},     // XK_Return
      {0xFFBE, std::nullopt},     // XK_F1
      {0xFFE9, std::nullopt},     // XK_Alt_L
      {0x20AC, std::nullopt},     // XK_EuroSign: legacy keysyms past Latin-1 are not read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "keysym 0x" << std::hex << c.keysym);
    std::vector<ViewerWindowEvent> expected;
    if (c.scalar) expected.push_back(make(Kind::Character, 0, 0, *c.scalar, 0));
    EXPECT_EQ(keysym_character_events(c.keysym), expected);
  }
}

TEST(XWindowEvents, AltWithoutControlTypesNoTextAndF4ClosesWithIt) {
  struct Case {
    unsigned int state;
    bool types;
    bool f4_closes;
  };
  const Case cases[] = {
      {0, true, false},
      {ShiftMask, true, false},
      {Mod1Mask, false, true},
      {Mod1Mask | ShiftMask, false, true},
      {Mod1Mask | ControlMask, true, false},
      {ControlMask, true, false},
      {Mod2Mask, true, false},  // Num Lock is not Alt
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "state " << c.state);
    EXPECT_EQ(key_press_types_text(c.state), c.types);
    EXPECT_EQ(is_close_shortcut(ScanCode{0x3E, false}, c.state), c.f4_closes);
    EXPECT_FALSE(is_close_shortcut(ScanCode{0x3E, true}, c.state));
    EXPECT_FALSE(is_close_shortcut(ScanCode{0x3D, false}, c.state));
  }
}

}  // namespace
}  // namespace velm::media::linux_platform
