#include "windows_rules/window_messages.hpp"

#include <utility>

#include "velm/media/typed_character.hpp"

namespace velm::media::windows_rules {
namespace {

using Kind = ViewerWindowEvent::Kind;
using Capture = WindowMessageOutcome::Capture;

uint32_t low_word(uint64_t value) { return static_cast<uint32_t>(value & 0xFFFF); }
uint32_t high_word(uint64_t value) { return static_cast<uint32_t>((value >> 16) & 0xFFFF); }
int32_t signed_word(uint32_t word) { return static_cast<int16_t>(static_cast<uint16_t>(word)); }

ViewerWindowEvent event_of(Kind kind, uint32_t first = 0, uint32_t second = 0) {
  ViewerWindowEvent event;
  event.kind = kind;
  event.first = first;
  event.second = second;
  return event;
}

WindowMessageOutcome queue(ViewerWindowEvent event) {
  WindowMessageOutcome outcome;
  outcome.event = event;
  return outcome;
}

WindowMessageOutcome nothing() { return {}; }

WindowMessageOutcome default_handling() {
  WindowMessageOutcome outcome;
  outcome.default_handling = true;
  return outcome;
}

WindowMessageOutcome key(int64_t lparam, bool pressed) {
  const auto bits = static_cast<uint64_t>(lparam);
  ViewerWindowEvent event = event_of(Kind::Key, static_cast<uint32_t>((bits >> 16) & 0xFF));
  event.detail = static_cast<uint8_t>((bits >> 24) & 1);
  event.pressed = pressed ? 1 : 0;
  return queue(event);
}

// The client position of a mouse message, as signed 16-bit words (negative to the left of and
// above the client area while the mouse is captured).
ViewerWindowEvent positioned(Kind kind, int64_t lparam) {
  const auto bits = static_cast<uint64_t>(lparam);
  return event_of(kind, static_cast<uint32_t>(signed_word(low_word(bits))),
                  static_cast<uint32_t>(signed_word(high_word(bits))));
}

WindowMessageOutcome button(WindowInputState& state, uint8_t number, bool pressed, int64_t lparam) {
  ViewerWindowEvent event = positioned(Kind::Button, lparam);
  event.detail = number;
  event.pressed = pressed ? 1 : 0;
  WindowMessageOutcome outcome = queue(event);

  // Capture keeps the releases coming while the mouse is outside the window, so the peer never
  // keeps a button down that the user let go of.
  const uint32_t bit = 1u << number;
  if (pressed) {
    if (state.held_buttons == 0) outcome.capture = Capture::Take;
    state.held_buttons |= bit;
  } else {
    const bool any_held = state.held_buttons != 0;
    state.held_buttons &= ~bit;
    if (any_held && state.held_buttons == 0) outcome.capture = Capture::Release;
  }
  return outcome;
}

WindowMessageOutcome wheel(uint64_t wparam, bool horizontal) {
  const auto delta = static_cast<uint32_t>(signed_word(high_word(wparam)));
  return queue(horizontal ? event_of(Kind::Wheel, delta, 0) : event_of(Kind::Wheel, 0, delta));
}

bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

WindowMessageOutcome character(WindowInputState& state, uint64_t wparam) {
  const uint32_t unit = low_word(wparam);
  if (is_high_surrogate(unit)) {
    state.pending_high_surrogate = static_cast<char16_t>(unit);
    return nothing();
  }
  const std::optional<char16_t> high = std::exchange(state.pending_high_surrogate, std::nullopt);
  uint32_t scalar = unit;
  if (high) {
    if (!is_low_surrogate(unit)) return nothing();  // a broken pair: both halves are dropped
    scalar = 0x10000 + ((uint32_t{*high} & 0x3FF) << 10) + (unit & 0x3FF);
  } else if (is_low_surrogate(unit)) {
    return nothing();
  }
  if (!is_typed_character(scalar)) return nothing();
  return queue(event_of(Kind::Character, scalar));
}

}  // namespace

WindowMessageOutcome translate_window_message(WindowInputState& state, uint32_t message,
                                              uint64_t wparam, int64_t lparam) {
  const auto lbits = static_cast<uint64_t>(lparam);
  switch (message) {
    case kWmSize:
      return queue(event_of(Kind::Resize, low_word(lbits), high_word(lbits)));
    case kWmKillFocus:
      return queue(event_of(Kind::FocusLost));
    case kWmClose:
      return queue(event_of(Kind::Close));
    case kWmSetCursor: {
      if (low_word(lbits) != kHitTestClient || !state.remote_cursor_set) return default_handling();
      WindowMessageOutcome outcome;
      outcome.show_remote_cursor = true;
      outcome.result = 1;  // TRUE: the cursor is set, the system must not set its own
      return outcome;
    }
    case kWmKeyDown:
      return key(lparam, true);
    case kWmKeyUp:
    case kWmSysKeyUp:
      return key(lparam, false);
    case kWmSysKeyDown:
      // F4 with Alt goes to the system, which turns it into WM_CLOSE. Every other system key
      // (Alt alone, F10) stays away from the system so that it does not open the window menu.
      if (((lbits >> 16) & 0xFF) == kScanCodeF4) return default_handling();
      return key(lparam, true);
    case kWmChar:
      return character(state, wparam);
    case kWmMouseMove:
      return queue(positioned(Kind::PointerMove, lparam));
    case kWmLButtonDown:
    case kWmLButtonUp:
      return button(state, 1, message == kWmLButtonDown, lparam);
    case kWmRButtonDown:
    case kWmRButtonUp:
      return button(state, 2, message == kWmRButtonDown, lparam);
    case kWmMButtonDown:
    case kWmMButtonUp:
      return button(state, 3, message == kWmMButtonDown, lparam);
    case kWmXButtonDown:
    case kWmXButtonUp:
      return button(state, high_word(wparam) == kXButton1 ? 4 : 5, message == kWmXButtonDown,
                    lparam);
    case kWmMouseWheel:
      return wheel(wparam, false);
    case kWmMouseHWheel:
      return wheel(wparam, true);
    default:
      return default_handling();  // a message number of the system's, not ours
  }
}

}  // namespace velm::media::windows_rules
