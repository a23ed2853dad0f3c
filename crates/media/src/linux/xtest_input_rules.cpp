#include "linux/xtest_input_rules.hpp"

#include <X11/keysym.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace velm::media::linux_platform {
namespace {

constexpr int32_t kWheelClick = 120;

bool is_high_surrogate(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

int32_t absolute_to_pixel(int32_t normalized, int32_t size) {
  if (size < 2) return 0;
  const int64_t n = std::clamp<int64_t>(normalized, 0, kAbsoluteCoordinateMax);
  // Half up: the injector truncates, so the true position lies at or just above the record.
  return static_cast<int32_t>((n * (int64_t{size} - 1) + kAbsoluteCoordinateMax / 2) /
                              kAbsoluteCoordinateMax);
}

std::vector<XButtonAction> mouse_record_buttons(const SyntheticMouse& record) {
  struct FlagButton {
    uint32_t flag;
    unsigned button;
    bool press;
  };
  constexpr FlagButton kButtons[] = {
      {kMouseEventLeftDown, 1, true},   {kMouseEventLeftUp, 1, false},
      {kMouseEventRightDown, 3, true},  {kMouseEventRightUp, 3, false},
      {kMouseEventMiddleDown, 2, true}, {kMouseEventMiddleUp, 2, false},
  };
  std::vector<XButtonAction> actions;
  for (const FlagButton& entry : kButtons) {
    if ((record.flags & entry.flag) != 0) actions.push_back({entry.button, entry.press});
  }
  if ((record.flags & (kMouseEventXDown | kMouseEventXUp)) != 0) {
    unsigned button = 0;
    if (record.mouse_data == kMouseDataXButton1) button = 8;
    if (record.mouse_data == kMouseDataXButton2) button = 9;
    if (button != 0) {
      if ((record.flags & kMouseEventXDown) != 0) actions.push_back({button, true});
      if ((record.flags & kMouseEventXUp) != 0) actions.push_back({button, false});
    }
  }
  return actions;
}

int32_t WheelCarry::add(int32_t units) {
  const int64_t total =
      std::clamp<int64_t>(int64_t{carry_} + units, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max());
  carry_ = static_cast<int32_t>(total % kWheelClick);
  return static_cast<int32_t>(total / kWheelClick);
}

std::optional<char32_t> utf16_unit_down(uint16_t unit, std::optional<uint16_t>& pending_high) {
  if (is_high_surrogate(unit)) {
    pending_high = unit;
    return std::nullopt;
  }
  const std::optional<uint16_t> high = std::exchange(pending_high, std::nullopt);
  if (is_low_surrogate(unit)) {
    if (!high) return std::nullopt;
    return 0x10000 + ((char32_t{*high} - 0xD800) << 10) + (char32_t{unit} - 0xDC00);
  }
  return unit;
}

unsigned long character_keysym(char32_t character) {
  switch (character) {
    case U'\t':
      return XK_Tab;
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\b':
      return XK_BackSpace;
    case 0x1B:
      return XK_Escape;
    case 0x7F:
      return XK_Delete;
    default:
      break;
  }
  if (character < 0x20 || (character >= 0x80 && character < 0xA0)) return 0;
  if (character >= 0xD800 && character <= 0xDFFF) return 0;
  if (character > 0x10FFFF) return 0;
  if (character <= 0xFF) return character;
  return 0x01000000 | character;
}

}  // namespace velm::media::linux_platform
