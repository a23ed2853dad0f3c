// Seam: the host desktop's synthetic input. Records are laid out like the platform's own
// input records (mouse or keyboard), so a backend copies them field by field. One call to
// `send` is one batch: a backend injects it in one platform call where it can, so that no
// other input lands between a move and its click.
#pragma once

#include <cstdint>
#include <span>

namespace velm::media {

// Mouse record flags (the dwFlags of a mouse input record). Named without the platform's
// macro names so this header can sit beside the platform's headers.
inline constexpr uint32_t kMouseEventMove = 0x0001;
inline constexpr uint32_t kMouseEventLeftDown = 0x0002;
inline constexpr uint32_t kMouseEventLeftUp = 0x0004;
inline constexpr uint32_t kMouseEventRightDown = 0x0008;
inline constexpr uint32_t kMouseEventRightUp = 0x0010;
inline constexpr uint32_t kMouseEventMiddleDown = 0x0020;
inline constexpr uint32_t kMouseEventMiddleUp = 0x0040;
inline constexpr uint32_t kMouseEventXDown = 0x0080;
inline constexpr uint32_t kMouseEventXUp = 0x0100;
inline constexpr uint32_t kMouseEventWheel = 0x0800;
inline constexpr uint32_t kMouseEventHWheel = 0x1000;
inline constexpr uint32_t kMouseEventVirtualDesk = 0x4000;
inline constexpr uint32_t kMouseEventAbsolute = 0x8000;
// An absolute move over the whole virtual desktop: 0xC001.
inline constexpr uint32_t kMouseEventAbsoluteMove =
    kMouseEventMove | kMouseEventVirtualDesk | kMouseEventAbsolute;

// Mouse data of the extra buttons' down and up records.
inline constexpr int32_t kMouseDataXButton1 = 1;
inline constexpr int32_t kMouseDataXButton2 = 2;

// Absolute coordinates run over 0 .. 65535 across the virtual desktop.
inline constexpr int64_t kAbsoluteCoordinateMax = 65535;

// Keyboard record flags (the dwFlags of a keyboard input record).
inline constexpr uint32_t kKeyEventExtendedKey = 0x0001;
inline constexpr uint32_t kKeyEventKeyUp = 0x0002;
inline constexpr uint32_t kKeyEventUnicode = 0x0004;
inline constexpr uint32_t kKeyEventScanCode = 0x0008;

// A mouse record. `mouse_data` is signed: wheel records carry a signed delta (the platform's
// field is the same 32 bits read as unsigned), button records XBUTTON1/2 or 0.
struct SyntheticMouse {
  int32_t dx = 0;
  int32_t dy = 0;
  int32_t mouse_data = 0;
  uint32_t flags = 0;
  friend bool operator==(const SyntheticMouse&, const SyntheticMouse&) = default;
};

// A keyboard record. The injector always sends by scan code (`virtual_key` 0) or as UTF-16
// units with kKeyEventUnicode (`scan` the unit).
struct SyntheticKeyboard {
  uint16_t virtual_key = 0;
  uint16_t scan = 0;
  uint32_t flags = 0;
  friend bool operator==(const SyntheticKeyboard&, const SyntheticKeyboard&) = default;
};

// One input record: the member named by `type` is meaningful, the other stays zero (so two
// records compare equal exactly when they would act alike).
struct SyntheticInput {
  enum class Type : uint32_t { Mouse = 0, Keyboard = 1 };

  Type type = Type::Mouse;
  SyntheticMouse mouse;
  SyntheticKeyboard keyboard;

  static constexpr SyntheticInput mouse_event(int32_t dx, int32_t dy, int32_t mouse_data,
                                              uint32_t flags) {
    return SyntheticInput{Type::Mouse, SyntheticMouse{dx, dy, mouse_data, flags}, {}};
  }
  static constexpr SyntheticInput key_event(uint16_t scan, uint32_t flags) {
    return SyntheticInput{Type::Keyboard, {}, SyntheticKeyboard{0, scan, flags}};
  }
  friend bool operator==(const SyntheticInput&, const SyntheticInput&) = default;
};

// The bounding rectangle of every display, in desktop pixels; the origin may be negative
// (a display left of or above the primary one).
struct VirtualScreen {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  friend bool operator==(const VirtualScreen&, const VirtualScreen&) = default;
};

// The platform's synthetic input. Called from the one task that owns the injector (any
// runtime worker, one at a time).
class InputSink {
 public:
  virtual ~InputSink() = default;

  // Injects the records in order as one batch. Failures (input blocked by a secure desktop)
  // are not reported: the caller's idea of what is held does not depend on them.
  virtual void send(std::span<const SyntheticInput> inputs) = 0;

  // The virtual screen now; read afresh for every absolute position, since displays come
  // and go while a stream runs.
  virtual VirtualScreen virtual_screen() const = 0;
};

}  // namespace velm::media
