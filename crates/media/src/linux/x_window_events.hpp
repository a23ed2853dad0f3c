// How the viewer window reads X input: pointer buttons and wheel clicks, typed text and the
// close shortcut, as viewer window events. Pure functions over the fields of X events.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "velm/media/input/key_map.hpp"
#include "velm/media/viewer_window.hpp"

namespace velm::media::linux_platform {

// The event of X pointer button `x_button` at window position (x, y): X 1, 3, 2 are the left,
// right and middle buttons (1, 2, 3), X 8 and 9 the extra buttons 4 and 5; X 4 / 5 are one
// wheel notch up / down (vertical +120 / -120) and X 6 / 7 one notch left / right (horizontal
// -120 / +120), counted on the press only. Nothing for a wheel release or any other button.
std::optional<ViewerWindowEvent> pointer_button_event(unsigned int x_button, bool pressed,
                                                      int32_t x, int32_t y);

// A key event for `key`.
ViewerWindowEvent key_event(ScanCode key, bool pressed);

// The characters of text that a key press produced, one per scalar value, control characters
// left out; a malformed UTF-8 sequence is skipped byte by byte.
std::vector<ViewerWindowEvent> character_events(std::string_view utf8);

// The character a keysym names, as typed text of a key press when no input method is open:
// Latin-1 keysyms are their own code point and 0x01000000 + U the scalar U; control
// characters and every other keysym give nothing.
std::vector<ViewerWindowEvent> keysym_character_events(unsigned long keysym);

// Whether a key press with X modifier state `state` types text: Alt without Control makes a
// shortcut, not text (Control with Alt is AltGr on some keyboards and types).
bool key_press_types_text(unsigned int state);

// Whether pressing `key` with X modifier state `state` is the close shortcut Alt+F4: the window
// closes itself, since no window manager may be there to do it.
bool is_close_shortcut(ScanCode key, unsigned int state);

}  // namespace velm::media::linux_platform
