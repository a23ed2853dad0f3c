// The X server's cursor image (XFixes: premultiplied ARGB, one pixel per unsigned long) as the
// media core's straight-alpha pointer shape.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "velm/media/desktop_duplication.hpp"

namespace velm::media::linux_platform {

// Un-premultiplies each pixel (channel x 255 / alpha, rounded to nearest, capped at 255); a
// pixel with alpha 0 becomes 0, 0, 0, 0. Negative hot spots become 0. Nothing when the size is
// empty or `argb` holds fewer than width x height pixels.
std::optional<PointerShape> straight_pointer_shape(uint32_t width, uint32_t height,
                                                   int32_t hotspot_x, int32_t hotspot_y,
                                                   std::span<const unsigned long> argb);

}  // namespace velm::media::linux_platform
