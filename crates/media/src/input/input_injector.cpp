#include "velm/media/input/input_injector.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "velm/media/input/key_map.hpp"
#include "velm/proto/input_datagram.hpp"
#include "velm/proto/utf8.hpp"

namespace velm::media {
namespace {

// A pixel is 3 wheel units: 120 units a notch over 40 pixels a notch.
constexpr int64_t kPixelsPerNotch = 40;

int32_t saturate_to_int32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

int32_t absolute_axis(int32_t position, int32_t origin, int32_t size) {
  const int64_t span = std::max<int64_t>(int64_t{size} - 1, 1);
  const int64_t scaled = (int64_t{position} - origin) * kAbsoluteCoordinateMax / span;
  return static_cast<int32_t>(std::clamp<int64_t>(scaled, 0, kAbsoluteCoordinateMax));
}

struct ButtonFlags {
  uint32_t down;
  uint32_t up;
  int32_t mouse_data;
};

// Buttons 1 .. 5; nothing for any other number.
std::optional<ButtonFlags> button_flags(int64_t button) {
  switch (button) {
    case proto::kMouseButtonLeft:
      return ButtonFlags{kMouseEventLeftDown, kMouseEventLeftUp, 0};
    case proto::kMouseButtonRight:
      return ButtonFlags{kMouseEventRightDown, kMouseEventRightUp, 0};
    case proto::kMouseButtonMiddle:
      return ButtonFlags{kMouseEventMiddleDown, kMouseEventMiddleUp, 0};
    case proto::kMouseButtonExtra1:
      return ButtonFlags{kMouseEventXDown, kMouseEventXUp, kMouseDataXButton1};
    case proto::kMouseButtonExtra2:
      return ButtonFlags{kMouseEventXDown, kMouseEventXUp, kMouseDataXButton2};
    default:
      return std::nullopt;
  }
}

SyntheticInput key_record(ScanCode code, bool pressed) {
  uint32_t flags = kKeyEventScanCode;
  if (code.extended) flags |= kKeyEventExtendedKey;
  if (!pressed) flags |= kKeyEventKeyUp;
  return SyntheticInput::key_event(code.code, flags);
}

SyntheticInput absolute_move(const InputSink& sink, int32_t x, int32_t y) {
  const AbsolutePoint point = absolute_point(sink.virtual_screen(), x, y);
  return SyntheticInput::mouse_event(point.x, point.y, 0, kMouseEventAbsoluteMove);
}

void append_unit(std::vector<SyntheticInput>& records, uint16_t unit) {
  records.push_back(SyntheticInput::key_event(unit, kKeyEventUnicode));
  records.push_back(SyntheticInput::key_event(unit, kKeyEventUnicode | kKeyEventKeyUp));
}

}  // namespace

AbsolutePoint absolute_point(const VirtualScreen& screen, int32_t x, int32_t y) {
  return AbsolutePoint{absolute_axis(x, screen.x, screen.width),
                       absolute_axis(y, screen.y, screen.height)};
}

int32_t scroll_wheel_units(int32_t delta, int32_t unit, int32_t& remainder) {
  if (unit != proto::kScrollUnitPixels) return delta;
  // 64 bits: a peer's delta times 120 leaves 32 bits beyond +-17,895,697.
  const int64_t value = int64_t{delta} * proto::kWheelUnitsPerNotch + remainder;
  remainder = static_cast<int32_t>(value % kPixelsPerNotch);
  return saturate_to_int32(value / kPixelsPerNotch);
}

InputInjector::InputInjector(std::shared_ptr<InputSink> sink) : sink_(std::move(sink)) {}

InputInjector::~InputInjector() { release_all_input(); }

void InputInjector::inject_input_event(const proto::InputEvent& event) {
  switch (event.event_case()) {
    case proto::InputEvent::kPointerMove: {
      const SyntheticInput move =
          absolute_move(*sink_, event.pointermove().x(), event.pointermove().y());
      sink_->send({&move, 1});
      return;
    }
    case proto::InputEvent::kPointerMoveRelative: {
      const auto& relative = event.pointermoverelative();
      const SyntheticInput move =
          SyntheticInput::mouse_event(relative.dx(), relative.dy(), 0, kMouseEventMove);
      sink_->send({&move, 1});
      return;
    }
    case proto::InputEvent::kPointerButton:
      inject_button(event.pointerbutton());
      return;
    case proto::InputEvent::kScroll:
      inject_scroll(event.scroll());
      return;
    case proto::InputEvent::kKey:
      inject_key(event.key());
      return;
    case proto::InputEvent::kText:
      inject_text(event.text());
      return;
    case proto::InputEvent::kKeyStateSync:
      sync_key_state(event.keystatesync());
      return;
    case proto::InputEvent::kReleaseAll:
      release_all_input();
      return;
    case proto::InputEvent::kTouch:
    case proto::InputEvent::kGlobalAction:
    case proto::InputEvent::EVENT_NOT_SET:
      return;
  }
}

void InputInjector::release_all_input() {
  std::vector<SyntheticInput> records;
  for (const uint32_t usage : pressed_keys_) {
    if (const auto code = hid_usage_to_scancode(usage)) records.push_back(key_record(*code, false));
  }
  for (const uint32_t button : pressed_buttons_) {
    if (const auto flags = button_flags(button)) {
      records.push_back(SyntheticInput::mouse_event(0, 0, flags->mouse_data, flags->up));
    }
  }
  pressed_keys_.clear();
  pressed_buttons_.clear();
  if (!records.empty()) sink_->send(records);
}

void InputInjector::inject_button(const proto::PointerButton& button) {
  const auto flags = button_flags(button.button());
  if (!flags) return;
  const auto number = static_cast<uint32_t>(button.button());
  if (button.pressed()) {
    pressed_buttons_.insert(number);
  } else {
    pressed_buttons_.erase(number);
  }
  // The move and the button go in one batch so that nothing lands between them.
  const SyntheticInput records[] = {
      absolute_move(*sink_, button.x(), button.y()),
      SyntheticInput::mouse_event(0, 0, flags->mouse_data,
                                  button.pressed() ? flags->down : flags->up)};
  sink_->send(records);
}

void InputInjector::inject_scroll(const proto::Scroll& scroll) {
  const int32_t horizontal =
      scroll_wheel_units(scroll.delta_x(), scroll.unit(), wheel_remainder_x_);
  const int32_t vertical = scroll_wheel_units(scroll.delta_y(), scroll.unit(), wheel_remainder_y_);
  SyntheticInput records[2];
  size_t count = 0;
  if (vertical != 0)
    records[count++] = SyntheticInput::mouse_event(0, 0, vertical, kMouseEventWheel);
  if (horizontal != 0) {
    records[count++] = SyntheticInput::mouse_event(0, 0, horizontal, kMouseEventHWheel);
  }
  if (count > 0) sink_->send({records, count});
}

void InputInjector::inject_key(const proto::Key& key) {
  const auto code = hid_usage_to_scancode(key.usb_hid_usage());
  if (!code) return;
  if (key.pressed()) {
    pressed_keys_.insert(key.usb_hid_usage());
  } else {
    pressed_keys_.erase(key.usb_hid_usage());
  }
  const SyntheticInput record = key_record(*code, key.pressed());
  sink_->send({&record, 1});
}

void InputInjector::inject_text(const proto::Text& text) {
  const std::string_view utf8 = text.text();
  std::vector<SyntheticInput> records;
  size_t pos = 0;
  while (pos < utf8.size()) {
    auto scalar = proto::next_utf8_scalar(utf8, pos);
    if (!scalar) {
      // A decoded Text is valid UTF-8; a malformed byte from elsewhere types U+FFFD.
      scalar = U'\uFFFD';
      ++pos;
    }
    if (*scalar < 0x10000) {
      append_unit(records, static_cast<uint16_t>(*scalar));
    } else {
      const char32_t offset = *scalar - 0x10000;
      append_unit(records, static_cast<uint16_t>(0xD800 + (offset >> 10)));
      append_unit(records, static_cast<uint16_t>(0xDC00 + (offset & 0x3FF)));
    }
  }
  if (!records.empty()) sink_->send(records);
}

void InputInjector::sync_key_state(const proto::KeyStateSync& sync) {
  const auto& listed = sync.pressed_hid_usages();
  for (auto it = pressed_keys_.begin(); it != pressed_keys_.end();) {
    if (std::find(listed.begin(), listed.end(), *it) != listed.end()) {
      ++it;
      continue;
    }
    if (const auto code = hid_usage_to_scancode(*it)) {
      const SyntheticInput record = key_record(*code, false);
      sink_->send({&record, 1});
    }
    it = pressed_keys_.erase(it);
  }
}

}  // namespace velm::media
