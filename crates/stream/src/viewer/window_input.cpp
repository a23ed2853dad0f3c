#include "velm/stream/viewer/window_input.hpp"

#include <string>

#include "velm/media/wide_text.hpp"

namespace velm::stream {
namespace {

// UTF-8 of a Unicode scalar value (the caller has checked it is one).
std::string utf8_of(uint32_t scalar) {
  std::string out;
  media::append_utf8(out, scalar);
  return out;
}

}  // namespace

std::optional<PointerFractions> pointer_fractions(const media::VideoRectangle& picture, int32_t x,
                                                  int32_t y) {
  if (picture.width == 0 || picture.height == 0) return std::nullopt;
  // Doubles hold every 32-bit difference exactly, so no step here can overflow.
  return PointerFractions{
      (static_cast<double>(x) - static_cast<double>(picture.left)) / picture.width,
      (static_cast<double>(y) - static_cast<double>(picture.top)) / picture.height};
}

int32_t pointer_button_number(uint8_t window_button) {
  return window_button >= 1 && window_button <= 4 ? window_button : 5;
}

bool reaches_android_as_text(uint32_t usage) {
  return (usage >= 4 && usage <= 39) || (usage >= 44 && usage <= 56) ||
         (usage >= 84 && usage <= 100) || usage == 103;
}

std::optional<proto::InputEvent> key_input_event(std::optional<uint32_t> usage, uint32_t scan_code,
                                                 bool extended, bool pressed,
                                                 proto::DevicePlatform::Value peer) {
  if (!usage) return std::nullopt;
  if (peer == proto::DevicePlatform::Android && reaches_android_as_text(*usage)) {
    return std::nullopt;
  }
  proto::InputEvent event;
  auto& key = *event.mutable_key();
  key.set_usb_hid_usage(*usage);
  key.set_pressed(pressed);
  key.set_repeat(false);
  key.set_native_scancode(extended ? scan_code | 0xE000u : scan_code);
  key.set_native_platform(proto::DevicePlatform::Windows);
  return event;
}

std::optional<proto::InputEvent> character_input_event(uint32_t scalar,
                                                       proto::DevicePlatform::Value peer) {
  if (peer != proto::DevicePlatform::Android) return std::nullopt;
  if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return std::nullopt;
  proto::InputEvent event;
  event.mutable_text()->set_text(utf8_of(scalar));
  return event;
}

}  // namespace velm::stream
