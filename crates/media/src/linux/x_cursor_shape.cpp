#include "linux/x_cursor_shape.hpp"

#include <algorithm>

namespace velm::media::linux_platform {
namespace {

uint8_t unpremultiply(uint32_t channel, uint32_t alpha) {
  return static_cast<uint8_t>(std::min<uint32_t>(255, (channel * 255 + alpha / 2) / alpha));
}

}  // namespace

std::optional<PointerShape> straight_pointer_shape(uint32_t width, uint32_t height,
                                                   int32_t hotspot_x, int32_t hotspot_y,
                                                   std::span<const unsigned long> argb) {
  uint64_t pixels = uint64_t{width} * height;
  if (pixels == 0 || argb.size() < pixels) return std::nullopt;
  PointerShape shape;
  shape.width = width;
  shape.height = height;
  shape.hotspot_x = static_cast<uint32_t>(std::max(hotspot_x, 0));
  shape.hotspot_y = static_cast<uint32_t>(std::max(hotspot_y, 0));
  shape.rgba.resize(pixels * 4);
  for (uint64_t i = 0; i < pixels; ++i) {
    // Only the low 32 bits carry the pixel, whatever the width of unsigned long.
    auto value = static_cast<uint32_t>(argb[i]);
    uint32_t alpha = value >> 24;
    uint8_t* out = &shape.rgba[i * 4];
    if (alpha == 0) continue;  // already 0, 0, 0, 0
    out[0] = unpremultiply((value >> 16) & 0xff, alpha);
    out[1] = unpremultiply((value >> 8) & 0xff, alpha);
    out[2] = unpremultiply(value & 0xff, alpha);
    out[3] = static_cast<uint8_t>(alpha);
  }
  return shape;
}

}  // namespace velm::media::linux_platform
