#include "linux/x_window_events.hpp"

#include <X11/X.h>

#include "velm/media/typed_character.hpp"
#include "velm/proto/utf8.hpp"

namespace velm::media::linux_platform {
namespace {

constexpr int32_t kWheelNotch = 120;
constexpr ScanCode kF4{0x3E, false};

ViewerWindowEvent button(uint8_t number, bool pressed, int32_t x, int32_t y) {
  ViewerWindowEvent event;
  event.kind = ViewerWindowEvent::Kind::Button;
  event.detail = number;
  event.pressed = pressed ? 1 : 0;
  event.first = static_cast<uint32_t>(x);
  event.second = static_cast<uint32_t>(y);
  return event;
}

ViewerWindowEvent wheel(int32_t horizontal, int32_t vertical) {
  ViewerWindowEvent event;
  event.kind = ViewerWindowEvent::Kind::Wheel;
  event.first = static_cast<uint32_t>(horizontal);
  event.second = static_cast<uint32_t>(vertical);
  return event;
}

}  // namespace

std::optional<ViewerWindowEvent> pointer_button_event(unsigned int x_button, bool pressed,
                                                      int32_t x, int32_t y) {
  switch (x_button) {
    case 1:
      return button(1, pressed, x, y);
    case 2:
      return button(3, pressed, x, y);
    case 3:
      return button(2, pressed, x, y);
    case 8:
      return button(4, pressed, x, y);
    case 9:
      return button(5, pressed, x, y);
    default:
      break;
  }
  // X reports each wheel notch as a press and release of a button; one notch, one event.
  if (!pressed) return std::nullopt;
  switch (x_button) {
    case 4:
      return wheel(0, kWheelNotch);
    case 5:
      return wheel(0, -kWheelNotch);
    case 6:
      return wheel(-kWheelNotch, 0);
    case 7:
      return wheel(kWheelNotch, 0);
    default:
      return std::nullopt;
  }
}

ViewerWindowEvent key_event(ScanCode key, bool pressed) {
  ViewerWindowEvent event;
  event.kind = ViewerWindowEvent::Kind::Key;
  event.detail = key.extended ? 1 : 0;
  event.pressed = pressed ? 1 : 0;
  event.first = key.code;
  return event;
}

std::vector<ViewerWindowEvent> character_events(std::string_view utf8) {
  std::vector<ViewerWindowEvent> events;
  size_t pos = 0;
  while (pos < utf8.size()) {
    const std::optional<char32_t> scalar = velm::proto::next_utf8_scalar(utf8, pos);
    if (!scalar) {
      ++pos;
      continue;
    }
    if (!is_typed_character(*scalar)) continue;
    ViewerWindowEvent event;
    event.kind = ViewerWindowEvent::Kind::Character;
    event.first = *scalar;
    events.push_back(event);
  }
  return events;
}

std::vector<ViewerWindowEvent> keysym_character_events(unsigned long keysym) {
  uint32_t scalar = 0;
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
    scalar = static_cast<uint32_t>(keysym);
  } else if (keysym >= 0x01000000 && keysym <= 0x0110FFFF) {
    scalar = static_cast<uint32_t>(keysym - 0x01000000);
  } else {
    return {};
  }
  if (!is_typed_character(scalar) || (scalar >= 0xD800 && scalar <= 0xDFFF)) return {};
  ViewerWindowEvent event;
  event.kind = ViewerWindowEvent::Kind::Character;
  event.first = scalar;
  return {event};
}

bool key_press_types_text(unsigned int state) {
  return (state & Mod1Mask) == 0 || (state & ControlMask) != 0;
}

bool is_close_shortcut(ScanCode key, unsigned int state) {
  return key == kF4 && (state & Mod1Mask) != 0 && (state & ControlMask) == 0;
}

}  // namespace velm::media::linux_platform
