// The pointer shapes that desktop duplication hands over, as the media core's straight-alpha
// RGBA PointerShape. A pure function over the numbers of the shape's description and the
// fetched bytes, so that every case is checked on any platform.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "velm/media/desktop_duplication.hpp"

namespace velm::media::windows_rules {

// The shape types of desktop duplication.
inline constexpr uint32_t kPointerShapeMonochrome = 1;
inline constexpr uint32_t kPointerShapeColor = 2;
inline constexpr uint32_t kPointerShapeMaskedColor = 4;

// The description that comes with a fetched shape, field for field.
struct DxgiPointerShapeInfo {
  uint32_t type = 0;
  uint32_t width = 0;   // pixels
  uint32_t height = 0;  // pixels; for a monochrome shape, both masks together (twice the image)
  uint32_t pitch = 0;   // bytes from one row to the next
  int32_t hotspot_x = 0;
  int32_t hotspot_y = 0;
};

// The shape as straight-alpha RGBA, rows top to bottom:
// - monochrome: the AND mask in the upper half of the rows, the XOR mask in the lower half, one
//   bit per pixel, most significant first; the image is half the reported height. AND 0 / XOR 0
//   black, 0/1 white, 1/0 transparent, 1/1 (screen inversion) translucent black (alpha 160);
// - colour: B G R A per pixel, alpha kept;
// - masked colour: B G R mask per pixel; mask 0 opaque, otherwise opaque when any colour byte
//   is set and transparent when all three are 0.
// Nothing for any other type, for an empty image, for a pitch shorter than one row of the type
// (rows would overlap), or when a pixel's bytes would lie outside `bytes`; never reads outside
// it, and the image it allocates is at most 32 times the size of `bytes`. Negative hot-spot
// coordinates become 0.
std::optional<PointerShape> convert_dxgi_pointer_shape(const DxgiPointerShapeInfo& info,
                                                       std::span<const uint8_t> bytes);

}  // namespace velm::media::windows_rules
