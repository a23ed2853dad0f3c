// Seam: capturing one display. A duplication keeps the last captured image, which the
// encoder's frame converter of the same platform reads at each submission.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "velm/media/display_source.hpp"
#include "velm/media/media_error.hpp"

namespace velm::media {

// A new pointer image, straight (not premultiplied) alpha.
struct PointerShape {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t hotspot_x = 0;  // negative platform values are reported as 0
  uint32_t hotspot_y = 0;
  std::vector<uint8_t> rgba;  // width x height pixels, rows top to bottom, R G B A
  friend bool operator==(const PointerShape&, const PointerShape&) = default;
};

// The pointer moved or changed.
struct PointerUpdate {
  int32_t x = 0;  // the pointer image's top-left corner, relative to the display
  int32_t y = 0;
  bool visible = false;
  std::optional<PointerShape> shape;  // present only when the image changed
};

// One successful acquire.
struct DesktopFrame {
  bool image_changed = false;  // a new desktop image is in the duplication's captured image
  uint64_t capture_us = 0;     // now_us (or the clock given to the platform) when acquired
  std::optional<PointerUpdate> pointer;
};

// The platform's captured image; the same platform's converter knows what it holds.
class CapturedImage {
 public:
  virtual ~CapturedImage() = default;
};

// One running capture of one display; owned by the host media thread.
class DesktopDuplication {
 public:
  virtual ~DesktopDuplication() = default;

  // Waits up to `timeout_ms` for a change. None: nothing new within the wait. SourceLost: the
  // duplication is useless and must be rebuilt; any other error is a platform failure.
  virtual MediaResult<std::optional<DesktopFrame>> acquire(uint32_t timeout_ms) = 0;

  // The capture size (the display's mode).
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;

  // The device the duplication runs on.
  virtual const GpuDevice& device() const = 0;

  // The last captured image; valid as long as the duplication.
  virtual const CapturedImage& image() const = 0;
};

}  // namespace velm::media
