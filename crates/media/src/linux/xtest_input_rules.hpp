// How synthetic input records become X input: pixels of absolute positions, X button numbers,
// wheel clicks and the characters of UTF-16 units. Pure, so the sink stays a thin shell.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "velm/media/input_sink.hpp"

namespace velm::media::linux_platform {

// The pixel of absolute coordinate `normalized` (clamped to 0 .. 65535) on an axis of `size`
// pixels: round(normalized x (size - 1) / 65535). Exact inverse of the injector's mapping
// for every pixel of an axis up to 32,768 pixels. 0 for a size below 2.
int32_t absolute_to_pixel(int32_t normalized, int32_t size);

// One X button press or release.
struct XButtonAction {
  unsigned button = 0;
  bool press = false;
  friend bool operator==(const XButtonAction&, const XButtonAction&) = default;
};

// The presses and releases a mouse record's flags ask for, in the order of the flag bits:
// left, right, middle, then the extra button named by `mouse_data` (1 -> X button 8,
// 2 -> 9; other data gives nothing). X's middle button is 2 and its right button 3.
std::vector<XButtonAction> mouse_record_buttons(const SyntheticMouse& record);

// Wheel units collected into whole clicks of 120, the rest carried to the next record.
class WheelCarry {
 public:
  // Adds `units` (positive: away from the user or to the right) and returns the signed
  // number of whole clicks now due. Saturates instead of overflowing.
  int32_t add(int32_t units);
  int32_t carry() const { return carry_; }

 private:
  int32_t carry_ = 0;
};

// X buttons of one wheel click: vertical up 4, down 5; horizontal left 6, right 7.
inline constexpr unsigned kXButtonWheelUp = 4;
inline constexpr unsigned kXButtonWheelDown = 5;
inline constexpr unsigned kXButtonWheelLeft = 6;
inline constexpr unsigned kXButtonWheelRight = 7;

// The character that the down record of UTF-16 `unit` types. A high surrogate is kept in
// `pending_high` and types nothing until its low surrogate comes; an unpaired surrogate types
// nothing (a high one replaced by the next unit is dropped).
std::optional<char32_t> utf16_unit_down(uint16_t unit, std::optional<uint16_t>& pending_high);

// The keysym that types `character` (an X KeySym), or 0 (NoSymbol) for a control character
// without a key and anything that is not a Unicode scalar. Latin-1 keysyms equal the character;
// tab, newline, return, backspace, escape and delete are their keys; the rest use X's Unicode
// keysyms (0x01000000 + the code point).
unsigned long character_keysym(char32_t character);

}  // namespace velm::media::linux_platform
