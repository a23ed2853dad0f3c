// How the viewer turns its window's input into input events for the host: the pointer's
// place inside the letterboxed picture, the button numbers, and which keys and characters
// reach the peer (an Android peer takes printable keys as text instead).
#pragma once

#include <cstdint>
#include <optional>

#include "velm/media/letterbox.hpp"
#include "velm/proto/common.pb.h"
#include "velm/proto/input.pb.h"

namespace velm::stream {

// A pointer position as a share of the picture: 0 at its left or top edge, 1 one picture
// width or height further (outside the picture below 0 or above 1).
struct PointerFractions {
  double x = 0;
  double y = 0;
};

// The fractions of client position (x, y) in `picture`, the rectangle of the last present;
// none while it has no width or height (nothing presented yet).
std::optional<PointerFractions> pointer_fractions(const media::VideoRectangle& picture, int32_t x,
                                                  int32_t y);

// The PointerButton number of a window button: 1 to 4 as they are, anything else 5.
int32_t pointer_button_number(uint8_t window_button);

// True for the usages an Android peer takes as text rather than keys: letters, digits, space,
// punctuation and the keypad.
bool reaches_android_as_text(uint32_t usage);

// The Key event of a window key whose scan code maps to `usage` (none when it maps to
// nothing); none when the key is not sent to `peer`. The native scan code carries 0xE0 in its
// high byte for an extended key.
std::optional<proto::InputEvent> key_input_event(std::optional<uint32_t> usage, uint32_t scan_code,
                                                 bool extended, bool pressed,
                                                 proto::DevicePlatform::Value peer);

// The Text event of a typed character, for an Android peer only; none for any other peer and
// for a value that is not a Unicode scalar value.
std::optional<proto::InputEvent> character_input_event(uint32_t scalar,
                                                       proto::DevicePlatform::Value peer);

}  // namespace velm::stream
