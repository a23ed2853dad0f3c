#include "linux/evdev_scancodes.hpp"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <optional>
#include <set>

namespace velm::media::linux_platform {
namespace {

TEST(EvdevScancodes, EveryMappedUsageReachesAnEvdevKeyAndComesBack) {
  size_t usages = 0;
  std::set<uint32_t> evdev_codes;
  for (uint32_t usage = kFirstMappedHidUsage; usage <= kLastMappedHidUsage; ++usage) {
    const std::optional<ScanCode> scan = hid_usage_to_scancode(usage);
    if (!scan) continue;
    ++usages;
    const std::optional<uint32_t> evdev = scancode_to_evdev(*scan);
    ASSERT_TRUE(evdev.has_value()) << "usage " << std::hex << usage;
    EXPECT_EQ(evdev_to_scancode(*evdev), scan) << "usage " << std::hex << usage;
    const std::optional<uint32_t> x_keycode = scancode_to_x_keycode(*scan);
    ASSERT_TRUE(x_keycode.has_value());
    EXPECT_EQ(*x_keycode, *evdev + 8);
    EXPECT_EQ(x_keycode_to_scancode(*x_keycode), scan);
    evdev_codes.insert(*evdev);
  }
  EXPECT_EQ(usages, kMappedHidUsageCount);
  // Backslash and non-US # share one scan code, so one key fewer than usages.
  EXPECT_EQ(evdev_codes.size(), kMappedHidUsageCount - 1);
}

TEST(EvdevScancodes, KeysWhoseCodesDifferFromTheirScanCodes) {
  struct Case {
    uint32_t evdev;
    uint16_t code;
    bool extended;
  };
  const Case cases[] = {
      {KEY_ENTER, 0x1C, false},      {KEY_KPENTER, 0x1C, true},  {KEY_LEFTCTRL, 0x1D, false},
      {KEY_RIGHTCTRL, 0x1D, true},   {KEY_LEFTALT, 0x38, false}, {KEY_RIGHTALT, 0x38, true},
      {KEY_KPASTERISK, 0x37, false}, {KEY_SYSRQ, 0x37, true},    {KEY_PAUSE, 0x45, false},
      {KEY_NUMLOCK, 0x45, true},     {KEY_KP7, 0x47, false},     {KEY_HOME, 0x47, true},
      {KEY_SLASH, 0x35, false},      {KEY_KPSLASH, 0x35, true},  {KEY_F11, 0x57, false},
      {KEY_F12, 0x58, false},        {KEY_F13, 0x64, false},     {KEY_F24, 0x76, false},
      {KEY_102ND, 0x56, false},      {KEY_KPEQUAL, 0x59, false}, {KEY_LEFTMETA, 0x5B, true},
      {KEY_RIGHTMETA, 0x5C, true},   {KEY_COMPOSE, 0x5D, true},  {KEY_HANGEUL, 0xF2, false},
      {KEY_HANJA, 0xF1, false},      {KEY_RO, 0x73, false},
  };
  for (const Case& c : cases) {
    const ScanCode scan{c.code, c.extended};
    EXPECT_EQ(evdev_to_scancode(c.evdev), scan) << "evdev " << c.evdev;
    EXPECT_EQ(scancode_to_evdev(scan), c.evdev) << "evdev " << c.evdev;
  }
}

TEST(EvdevScancodes, CodesWithoutAKeyGiveNothing) {
  EXPECT_EQ(evdev_to_scancode(KEY_RESERVED), std::nullopt);
  EXPECT_EQ(evdev_to_scancode(KEY_MUTE), std::nullopt);
  EXPECT_EQ(evdev_to_scancode(KEY_MAX), std::nullopt);
  EXPECT_EQ(evdev_to_scancode(0xFFFFFFFF), std::nullopt);
  EXPECT_EQ(scancode_to_evdev(ScanCode{0, false}), std::nullopt);
  EXPECT_EQ(scancode_to_evdev(ScanCode{0x54, false}), std::nullopt);
  EXPECT_EQ(scancode_to_evdev(ScanCode{0x1E, true}), std::nullopt);
  EXPECT_EQ(scancode_to_evdev(ScanCode{0x11E, false}), std::nullopt);
  EXPECT_EQ(x_keycode_to_scancode(0), std::nullopt);
  EXPECT_EQ(x_keycode_to_scancode(7), std::nullopt);
  EXPECT_EQ(x_keycode_to_scancode(256), std::nullopt);
  EXPECT_EQ(x_keycode_to_scancode(9), (ScanCode{0x01, false}));  // Escape
}

}  // namespace
}  // namespace velm::media::linux_platform
