#include "linux/evdev_scancodes.hpp"

#include <linux/input-event-codes.h>

#include <array>
#include <cstddef>

namespace velm::media::linux_platform {
namespace {

struct Entry {
  uint16_t evdev;
  uint16_t scan;  // make code, 0xE000 for the E0 prefix
};

constexpr uint16_t kExtended = 0xE000;

// Every key with a set-1 make code that the key map injects or reads. Pause and Num Lock
// follow the key map (Pause 45, Num Lock E0 45), not the hardware's E1 sequence.
constexpr Entry kEntries[] = {
    {KEY_ESC, 0x01},
    {KEY_1, 0x02},
    {KEY_2, 0x03},
    {KEY_3, 0x04},
    {KEY_4, 0x05},
    {KEY_5, 0x06},
    {KEY_6, 0x07},
    {KEY_7, 0x08},
    {KEY_8, 0x09},
    {KEY_9, 0x0A},
    {KEY_0, 0x0B},
    {KEY_MINUS, 0x0C},
    {KEY_EQUAL, 0x0D},
    {KEY_BACKSPACE, 0x0E},
    {KEY_TAB, 0x0F},
    {KEY_Q, 0x10},
    {KEY_W, 0x11},
    {KEY_E, 0x12},
    {KEY_R, 0x13},
    {KEY_T, 0x14},
    {KEY_Y, 0x15},
    {KEY_U, 0x16},
    {KEY_I, 0x17},
    {KEY_O, 0x18},
    {KEY_P, 0x19},
    {KEY_LEFTBRACE, 0x1A},
    {KEY_RIGHTBRACE, 0x1B},
    {KEY_ENTER, 0x1C},
    {KEY_LEFTCTRL, 0x1D},
    {KEY_A, 0x1E},
    {KEY_S, 0x1F},
    {KEY_D, 0x20},
    {KEY_F, 0x21},
    {KEY_G, 0x22},
    {KEY_H, 0x23},
    {KEY_J, 0x24},
    {KEY_K, 0x25},
    {KEY_L, 0x26},
    {KEY_SEMICOLON, 0x27},
    {KEY_APOSTROPHE, 0x28},
    {KEY_GRAVE, 0x29},
    {KEY_LEFTSHIFT, 0x2A},
    {KEY_BACKSLASH, 0x2B},
    {KEY_Z, 0x2C},
    {KEY_X, 0x2D},
    {KEY_C, 0x2E},
    {KEY_V, 0x2F},
    {KEY_B, 0x30},
    {KEY_N, 0x31},
    {KEY_M, 0x32},
    {KEY_COMMA, 0x33},
    {KEY_DOT, 0x34},
    {KEY_SLASH, 0x35},
    {KEY_RIGHTSHIFT, 0x36},
    {KEY_KPASTERISK, 0x37},
    {KEY_LEFTALT, 0x38},
    {KEY_SPACE, 0x39},
    {KEY_CAPSLOCK, 0x3A},
    {KEY_F1, 0x3B},
    {KEY_F2, 0x3C},
    {KEY_F3, 0x3D},
    {KEY_F4, 0x3E},
    {KEY_F5, 0x3F},
    {KEY_F6, 0x40},
    {KEY_F7, 0x41},
    {KEY_F8, 0x42},
    {KEY_F9, 0x43},
    {KEY_F10, 0x44},
    {KEY_PAUSE, 0x45},
    {KEY_SCROLLLOCK, 0x46},
    {KEY_KP7, 0x47},
    {KEY_KP8, 0x48},
    {KEY_KP9, 0x49},
    {KEY_KPMINUS, 0x4A},
    {KEY_KP4, 0x4B},
    {KEY_KP5, 0x4C},
    {KEY_KP6, 0x4D},
    {KEY_KPPLUS, 0x4E},
    {KEY_KP1, 0x4F},
    {KEY_KP2, 0x50},
    {KEY_KP3, 0x51},
    {KEY_KP0, 0x52},
    {KEY_KPDOT, 0x53},
    {KEY_102ND, 0x56},
    {KEY_F11, 0x57},
    {KEY_F12, 0x58},
    {KEY_KPEQUAL, 0x59},
    {KEY_F13, 0x64},
    {KEY_F14, 0x65},
    {KEY_F15, 0x66},
    {KEY_F16, 0x67},
    {KEY_F17, 0x68},
    {KEY_F18, 0x69},
    {KEY_F19, 0x6A},
    {KEY_F20, 0x6B},
    {KEY_F21, 0x6C},
    {KEY_F22, 0x6D},
    {KEY_F23, 0x6E},
    {KEY_KATAKANAHIRAGANA, 0x70},
    {KEY_RO, 0x73},
    {KEY_F24, 0x76},
    {KEY_HENKAN, 0x79},
    {KEY_MUHENKAN, 0x7B},
    {KEY_YEN, 0x7D},
    {KEY_HANJA, 0xF1},
    {KEY_HANGEUL, 0xF2},
    {KEY_KPENTER, kExtended | 0x1C},
    {KEY_RIGHTCTRL, kExtended | 0x1D},
    {KEY_KPSLASH, kExtended | 0x35},
    {KEY_SYSRQ, kExtended | 0x37},
    {KEY_RIGHTALT, kExtended | 0x38},
    {KEY_NUMLOCK, kExtended | 0x45},
    {KEY_HOME, kExtended | 0x47},
    {KEY_UP, kExtended | 0x48},
    {KEY_PAGEUP, kExtended | 0x49},
    {KEY_LEFT, kExtended | 0x4B},
    {KEY_RIGHT, kExtended | 0x4D},
    {KEY_END, kExtended | 0x4F},
    {KEY_DOWN, kExtended | 0x50},
    {KEY_PAGEDOWN, kExtended | 0x51},
    {KEY_INSERT, kExtended | 0x52},
    {KEY_DELETE, kExtended | 0x53},
    {KEY_LEFTMETA, kExtended | 0x5B},
    {KEY_RIGHTMETA, kExtended | 0x5C},
    {KEY_COMPOSE, kExtended | 0x5D},
};

// X keycodes are 8 .. 255, so evdev codes above 247 never reach us.
constexpr size_t kEvdevLimit = 256 - kXKeycodeOffset;

constexpr std::array<uint16_t, kEvdevLimit> build_evdev_to_scan() {
  std::array<uint16_t, kEvdevLimit> table{};
  for (const Entry& entry : kEntries) table[entry.evdev] = entry.scan;
  return table;
}

// Indexed by make code, one half per prefix.
constexpr std::array<uint16_t, 512> build_scan_to_evdev() {
  std::array<uint16_t, 512> table{};
  for (const Entry& entry : kEntries) {
    const size_t index = (entry.scan & 0xFF) + ((entry.scan & kExtended) != 0 ? 256 : 0);
    table[index] = entry.evdev;
  }
  return table;
}

constexpr auto kEvdevToScan = build_evdev_to_scan();
constexpr auto kScanToEvdev = build_scan_to_evdev();

// One table both ways only holds if no code appears twice on either side.
constexpr bool entries_are_one_to_one() {
  size_t evdev_used = 0;
  size_t scan_used = 0;
  for (const uint16_t scan : kEvdevToScan) evdev_used += scan != 0 ? 1 : 0;
  for (const uint16_t evdev : kScanToEvdev) scan_used += evdev != 0 ? 1 : 0;
  return evdev_used == std::size(kEntries) && scan_used == std::size(kEntries);
}
static_assert(entries_are_one_to_one());

}  // namespace

std::optional<ScanCode> evdev_to_scancode(uint32_t evdev_code) {
  if (evdev_code >= kEvdevToScan.size()) return std::nullopt;
  const uint16_t scan = kEvdevToScan[evdev_code];
  if (scan == 0) return std::nullopt;
  return ScanCode{static_cast<uint16_t>(scan & 0xFF), (scan & kExtended) != 0};
}

std::optional<uint32_t> scancode_to_evdev(ScanCode scan) {
  if (scan.code == 0 || scan.code > 0xFF) return std::nullopt;
  const uint16_t evdev = kScanToEvdev[scan.code + (scan.extended ? 256 : 0)];
  if (evdev == 0) return std::nullopt;
  return evdev;
}

std::optional<ScanCode> x_keycode_to_scancode(uint32_t x_keycode) {
  if (x_keycode < kXKeycodeOffset || x_keycode > 255) return std::nullopt;
  return evdev_to_scancode(x_keycode - kXKeycodeOffset);
}

std::optional<uint32_t> scancode_to_x_keycode(ScanCode scan) {
  const std::optional<uint32_t> evdev = scancode_to_evdev(scan);
  if (!evdev) return std::nullopt;
  return *evdev + kXKeycodeOffset;
}

}  // namespace velm::media::linux_platform
