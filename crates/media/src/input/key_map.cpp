#include "velm/media/input/key_map.hpp"

#include <array>

namespace velm::media {
namespace {

// Entry for usage kFirstMappedHidUsage + index: 0 for no scan code, otherwise the make code
// with 0xE000 for the E0 prefix.
constexpr uint16_t kExtended = 0xE000;

constexpr std::array<uint16_t, kLastMappedHidUsage - kFirstMappedHidUsage + 1> build_table() {
  std::array<uint16_t, kLastMappedHidUsage - kFirstMappedHidUsage + 1> table{};
  const auto set = [&table](uint32_t usage, uint16_t code) {
    table[usage - kFirstMappedHidUsage] = code;
  };
  // A .. Z in usage order.
  constexpr uint16_t letters[] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                  0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                  0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
  for (uint32_t i = 0; i < std::size(letters); ++i) set(0x04 + i, letters[i]);
  // 1 .. 9.
  for (uint32_t usage = 0x1E; usage <= 0x26; ++usage) set(usage, usage - 0x1C);
  // 0, Enter, Escape, Backspace, Tab, Space, - = [ ] \ non-US # ; ' ` , . /
  constexpr uint16_t row[] = {0x0B, 0x1C, 0x01, 0x0E, 0x0F, 0x39, 0x0C, 0x0D, 0x1A,
                              0x1B, 0x2B, 0x2B, 0x27, 0x28, 0x29, 0x33, 0x34, 0x35};
  for (uint32_t i = 0; i < std::size(row); ++i) set(0x27 + i, row[i]);
  set(0x39, 0x3A);                                                            // Caps Lock
  for (uint32_t usage = 0x3A; usage <= 0x43; ++usage) set(usage, usage + 1);  // F1 .. F10
  set(0x44, 0x57);                                                            // F11
  set(0x45, 0x58);                                                            // F12
  // Print Screen, Scroll Lock, Pause, Insert, Home, Page Up, Delete, End, Page Down, Right,
  // Left, Down, Up, Num Lock. Num Lock is E0 45 so that it differs from Pause.
  constexpr uint16_t navigation[] = {kExtended | 0x37,
                                     0x46,
                                     0x45,
                                     kExtended | 0x52,
                                     kExtended | 0x47,
                                     kExtended | 0x49,
                                     kExtended | 0x53,
                                     kExtended | 0x4F,
                                     kExtended | 0x51,
                                     kExtended | 0x4D,
                                     kExtended | 0x4B,
                                     kExtended | 0x50,
                                     kExtended | 0x48,
                                     kExtended | 0x45};
  for (uint32_t i = 0; i < std::size(navigation); ++i) set(0x46 + i, navigation[i]);
  // Keypad / * - + Enter 1 .. 9 0 .
  constexpr uint16_t keypad[] = {kExtended | 0x35,
                                 0x37,
                                 0x4A,
                                 0x4E,
                                 kExtended | 0x1C,
                                 0x4F,
                                 0x50,
                                 0x51,
                                 0x4B,
                                 0x4C,
                                 0x4D,
                                 0x47,
                                 0x48,
                                 0x49,
                                 0x52,
                                 0x53};
  for (uint32_t i = 0; i < std::size(keypad); ++i) set(0x54 + i, keypad[i]);
  set(0x64, 0x56);                                                            // non-US backslash
  set(0x65, kExtended | 0x5D);                                                // Application
  set(0x67, 0x59);                                                            // keypad =
  for (uint32_t usage = 0x68; usage <= 0x72; ++usage) set(usage, usage - 4);  // F13 .. F23
  set(0x73, 0x76);                                                            // F24
  constexpr uint16_t international[] = {0x73, 0x70, 0x7D, 0x79, 0x7B};
  for (uint32_t i = 0; i < std::size(international); ++i) set(0x87 + i, international[i]);
  set(0x90, 0xF2);  // LANG1
  set(0x91, 0xF1);  // LANG2
  // Left Ctrl, Shift, Alt, GUI, right Ctrl, Shift, Alt, GUI.
  constexpr uint16_t modifiers[] = {0x1D,
                                    0x2A,
                                    0x38,
                                    kExtended | 0x5B,
                                    kExtended | 0x1D,
                                    0x36,
                                    kExtended | 0x38,
                                    kExtended | 0x5C};
  for (uint32_t i = 0; i < std::size(modifiers); ++i) set(0xE0 + i, modifiers[i]);
  return table;
}

constexpr auto kTable = build_table();

constexpr size_t count_mapped() {
  size_t count = 0;
  for (const uint16_t entry : kTable) count += entry != 0 ? 1 : 0;
  return count;
}
static_assert(count_mapped() == kMappedHidUsageCount);

}  // namespace

std::optional<ScanCode> hid_usage_to_scancode(uint32_t usage) {
  if (usage < kFirstMappedHidUsage || usage > kLastMappedHidUsage) return std::nullopt;
  const uint16_t entry = kTable[usage - kFirstMappedHidUsage];
  if (entry == 0) return std::nullopt;
  return ScanCode{static_cast<uint16_t>(entry & 0xFF), (entry & kExtended) != 0};
}

std::optional<uint32_t> scancode_to_hid_usage(uint32_t scan, bool extended) {
  if (scan == 0 || scan > 0xFF) return std::nullopt;
  const uint16_t wanted = static_cast<uint16_t>(scan | (extended ? kExtended : 0));
  // Ascending order, so the lower of two usages sharing a code wins.
  for (uint32_t i = 0; i < kTable.size(); ++i) {
    if (kTable[i] == wanted) return kFirstMappedHidUsage + i;
  }
  return std::nullopt;
}

}  // namespace velm::media
