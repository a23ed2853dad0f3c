// What the host media thread does with the pointer that capture reports: which shapes are
// new, how a shape too large for the control stream is shrunk, and where the hotspot is.
#pragma once

#include <cstdint>
#include <optional>

#include "velm/media/desktop_duplication.hpp"
#include "velm/proto/session_control.pb.h"

namespace velm::stream {

// True when `next` shows another image than `last`: width, height or pixel bytes differ. The
// hotspot is not compared (a moved hotspot moves the position, not the image).
bool pointer_image_changed(const media::PointerShape& last, const media::PointerShape& next);

// The control message announcing `shape` as `shape_id` (system cursor Unspecified).
proto::ControlMessage make_cursor_shape_message(const media::PointerShape& shape,
                                                uint32_t shape_id);

// `shape` as it can travel in one control frame of at most `max_body` bytes: unchanged when
// its message fits, else shrunk by the smallest integer factor whose message fits (each side
// divided rounding up, each output pixel the alpha-weighted mean of its block, the hotspot
// divided and kept inside the image). None when `rgba` holds fewer than width x height pixels
// and the shape would have to be shrunk.
std::optional<media::PointerShape> fit_pointer_shape(const media::PointerShape& shape,
                                                     uint32_t shape_id, uint64_t max_body);

// The hotspot in desktop coordinates: the display's corner + the pointer image's position +
// the hotspot, summed in 64 bits and saturated to 32 bits (every term comes from the
// platform, which may report anything).
struct DesktopPoint {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const DesktopPoint&, const DesktopPoint&) = default;
};
DesktopPoint hotspot_position(int32_t corner_x, int32_t corner_y, int32_t x, int32_t y,
                              uint32_t hotspot_x, uint32_t hotspot_y);

}  // namespace velm::stream
