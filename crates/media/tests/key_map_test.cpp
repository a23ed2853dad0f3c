#include "velm/media/input/key_map.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace velm::media {
namespace {

TEST(KeyMap, GivesTheSet1MakeCodeOfEachKeyGroup) {
  struct Case {
    uint32_t usage;
    uint16_t code;
    bool extended;
  };
  const Case cases[] = {
      {0x04, 0x1E, false},  // A
      {0x10, 0x32, false},  // M
      {0x1D, 0x2C, false},  // Z
      {0x1E, 0x02, false},  // 1
      {0x26, 0x0A, false},  // 9
      {0x27, 0x0B, false},  // 0
      {0x28, 0x1C, false},  // Enter
      {0x29, 0x01, false},  // Escape
      {0x2C, 0x39, false},  // Space
      {0x31, 0x2B, false},  // backslash
      {0x32, 0x2B, false},  // non-US #
      {0x38, 0x35, false},  // slash
      {0x39, 0x3A, false},  // Caps Lock
      {0x3A, 0x3B, false},  // F1
      {0x43, 0x44, false},  // F10
      {0x44, 0x57, false},  // F11
      {0x45, 0x58, false},  // F12
      {0x46, 0x37, true},   // Print Screen
      {0x47, 0x46, false},  // Scroll Lock
      {0x48, 0x45, false},  // Pause
      {0x4C, 0x53, true},   // Delete
      {0x52, 0x48, true},   // Up
      {0x53, 0x45, true},   // Num Lock
      {0x54, 0x35, true},   // keypad /
      {0x55, 0x37, false},  // keypad *
      {0x58, 0x1C, true},   // keypad Enter
      {0x59, 0x4F, false},  // keypad 1
      {0x62, 0x52, false},  // keypad 0
      {0x63, 0x53, false},  // keypad .
      {0x64, 0x56, false},  // non-US backslash
      {0x65, 0x5D, true},   // Application
      {0x67, 0x59, false},  // keypad =
      {0x68, 0x64, false},  // F13
      {0x72, 0x6E, false},  // F23
      {0x73, 0x76, false},  // F24
      {0x87, 0x73, false},  // International 1
      {0x8B, 0x7B, false},  // International 5
      {0x90, 0xF2, false},  // LANG1
      {0x91, 0xF1, false},  // LANG2
      {0xE0, 0x1D, false},  // left Ctrl
      {0xE1, 0x2A, false},  // left Shift
      {0xE3, 0x5B, true},   // left GUI
      {0xE4, 0x1D, true},   // right Ctrl
      {0xE5, 0x36, false},  // right Shift
      {0xE6, 0x38, true},   // right Alt
      {0xE7, 0x5C, true},   // right GUI
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hid_usage_to_scancode(c.usage), (ScanCode{c.code, c.extended}))
        << "usage 0x" << std::hex << c.usage;
  }
}

TEST(KeyMap, MapsExactly126UsagesThatRoundTrip) {
  size_t mapped = 0;
  for (uint32_t usage = 0; usage <= 0x1FF; ++usage) {
    const auto code = hid_usage_to_scancode(usage);
    if (!code) continue;
    ++mapped;
    // Non-US # shares backslash's code, and the lower usage is the one read back.
    const uint32_t expected = usage == 0x32 ? 0x31 : usage;
    EXPECT_EQ(scancode_to_hid_usage(code->code, code->extended), std::optional(expected))
        << "usage 0x" << std::hex << usage;
  }
  EXPECT_EQ(mapped, kMappedHidUsageCount);
}

TEST(KeyMap, UsagesWithoutAScanCodeGiveNone) {
  struct Range {
    uint32_t first, last;
  };
  const Range ranges[] = {
      {0x00, 0x03}, {0x66, 0x66}, {0x74, 0x86}, {0x8C, 0x8F}, {0x92, 0xDF}, {0xE8, 0x1FF},
  };
  for (const auto& range : ranges) {
    for (uint32_t usage = range.first; usage <= range.last; ++usage) {
      EXPECT_EQ(hid_usage_to_scancode(usage), std::nullopt) << "usage 0x" << std::hex << usage;
    }
  }
  // Values whose low byte is a mapped usage must not alias it.
  for (const uint32_t usage : {0x104u, 0x70004u, 0x100000E1u, 0xFFFFFFFFu}) {
    EXPECT_EQ(hid_usage_to_scancode(usage), std::nullopt) << "usage 0x" << std::hex << usage;
  }
}

TEST(KeyMap, ReadsScanCodesBackByCodeAndExtendedFlag) {
  struct Case {
    uint32_t scan;
    bool extended;
    std::optional<uint32_t> usage;
  };
  const Case cases[] = {
      {0x45, true, 0x53},          // Num Lock
      {0x45, false, 0x48},         // Pause
      {0x1C, true, 0x58},          // keypad Enter
      {0x1C, false, 0x28},         // Enter
      {0x2B, false, 0x31},         // backslash, never non-US #
      {0x37, true, 0x46},          // Print Screen
      {0x37, false, 0x55},         // keypad *
      {0x53, true, 0x4C},          // Delete
      {0x53, false, 0x63},         // keypad .
      {0x1D, true, 0xE4},          // right Ctrl
      {0x2B, true, std::nullopt},  // no extended form
      {0x00, false, std::nullopt},
      {0x54, false, std::nullopt},   // SysRq: no usage maps to it
      {0xE0, false, std::nullopt},   // the prefix byte itself
      {0x145, false, std::nullopt},  // must not be read as 45
      {0xFFFFFFFF, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scancode_to_hid_usage(c.scan, c.extended), c.usage)
        << "scan 0x" << std::hex << c.scan << (c.extended ? " extended" : "");
  }
}

}  // namespace
}  // namespace velm::media
