// Whether injected input reaches the X server: pointer moves and key presses go through the
// media core's InputInjector over the XTest sink, and a second connection of the probe's own
// reads where the pointer is and which keys are down.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velm/media/media_error.hpp"

namespace velm::media_probe {

struct PointerSample {
  int32_t x = 0;  // where the move asked for, in root pixels
  int32_t y = 0;
  int32_t seen_x = -1;  // where XQueryPointer found the pointer
  int32_t seen_y = -1;
  bool pass = false;
};

struct KeySample {
  uint32_t usage = 0;      // the keyboard-page usage injected
  uint32_t keycode = 0;    // the X keycode it must arrive as
  bool seen_down = false;  // in XQueryKeymap while held
  bool seen_up = false;    // gone from it after the release
  bool pass = false;
};

struct InjectionReport {
  int32_t screen_width = 0;
  int32_t screen_height = 0;
  std::vector<PointerSample> pointer;
  std::vector<KeySample> keys;
  bool keys_in_probe_window = false;  // the focus was on the probe's window while typing
  bool pointer_pass() const;
  bool keys_pass() const;
};

// Moves the pointer to the corners and the inside of the root window and presses and
// releases a table of keys (letters, Enter, extended arrows and keypad Enter, a modifier) on
// `display`. The keys go to `focus_window` (the probe's own window), so that on a real desktop
// they land in no other program; the focus is given back afterwards. Errors: the observing
// connection cannot be opened.
media::MediaResult<InjectionReport> check_injection(const std::string& display,
                                                    unsigned long focus_window);

}  // namespace velm::media_probe
