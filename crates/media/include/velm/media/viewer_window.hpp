// Seam: the viewer's own top-level window: its input as events, the remote pointer's shape
// as its cursor, its title. Everything runs on the viewer thread that created it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velm::media {

// One queued window input, laid out as a fixed record.
struct ViewerWindowEvent {
  enum class Kind : uint8_t {
    Resize = 0,
    PointerMove = 1,
    Button = 2,
    Wheel = 3,
    Key = 4,
    Character = 5,
    FocusLost = 6,
    Close = 7,
  };

  Kind kind = Kind::Resize;
  // Button: 1 left, 2 right, 3 middle, 4 first extra, 5 second extra. Key: 1 when extended.
  uint8_t detail = 0;
  uint8_t pressed = 0;  // Button and Key: 1 pressed, 0 released
  // Resize: client width. PointerMove and Button: x (signed). Wheel: horizontal delta
  // (signed). Key: scan code. Character: Unicode scalar value.
  uint32_t first = 0;
  // Resize: client height. PointerMove and Button: y (signed). Wheel: vertical delta (signed).
  uint32_t second = 0;

  int32_t first_signed() const { return static_cast<int32_t>(first); }
  int32_t second_signed() const { return static_cast<int32_t>(second); }
  friend bool operator==(const ViewerWindowEvent&, const ViewerWindowEvent&) = default;
};

class ViewerWindow {
 public:
  // Destroys the window and its remote cursor.
  virtual ~ViewerWindow() = default;

  // Dispatches every pending window message and hands over the queued events, oldest first.
  virtual std::vector<ViewerWindowEvent> pump() = 0;

  // Shows a straight-alpha RGBA image as the pointer inside the client area. Nothing happens
  // when width or height is not positive, when `rgba` is shorter than width x height x 4, or
  // when the platform refuses the cursor; the previous cursor then stays.
  virtual void apply_remote_cursor(int32_t width, int32_t height, uint32_t hotspot_x,
                                   uint32_t hotspot_y, std::span<const uint8_t> rgba) = 0;

  // Failures are ignored.
  virtual void set_viewer_title(std::string_view title) = 0;
};

}  // namespace velm::media
