#include "windows_rules/dxgi_pointer_shape.hpp"

#include <algorithm>

namespace velm::media::windows_rules {
namespace {

// Whether the byte at `row` x pitch + `last_in_row` (the last one the image reads) lies inside
// `size`. Rows and columns only grow, so the last byte read is the furthest one.
bool last_byte_inside(uint64_t row, uint32_t pitch, uint64_t last_in_row, size_t size) {
  const uint64_t row_start = row * pitch;  // below 2^64: both factors are below 2^32
  if (row_start >= size) return false;
  // row_start < size, and last_in_row < 2^35: the sum cannot wrap.
  return row_start + last_in_row < size;
}

std::optional<PointerShape> monochrome(const DxgiPointerShapeInfo& info,
                                       std::span<const uint8_t> bytes) {
  const uint32_t width = info.width;
  const uint32_t height = info.height / 2;
  const uint32_t xor_offset_rows = info.height / 2;
  if (info.pitch < (uint64_t{width} + 7) / 8) return std::nullopt;
  if (!last_byte_inside(uint64_t{xor_offset_rows} + height - 1, info.pitch, (width - 1) / 8,
                        bytes.size())) {
    return std::nullopt;
  }

  PointerShape shape;
  shape.width = width;
  shape.height = height;
  shape.rgba.resize(size_t{width} * height * 4);
  for (uint32_t r = 0; r < height; ++r) {
    const size_t and_row = size_t{r} * info.pitch;
    const size_t xor_row = (size_t{r} + xor_offset_rows) * info.pitch;
    for (uint32_t c = 0; c < width; ++c) {
      const unsigned bit = 7 - c % 8;
      const bool and_bit = (bytes[and_row + c / 8] >> bit) & 1;
      const bool xor_bit = (bytes[xor_row + c / 8] >> bit) & 1;
      uint8_t* pixel = &shape.rgba[(size_t{r} * width + c) * 4];
      const uint8_t white = (!and_bit && xor_bit) ? 255 : 0;
      pixel[0] = pixel[1] = pixel[2] = white;
      // Inverting the screen under the pointer cannot be drawn by a plain image; translucent
      // black keeps such pointers (the text beam) visible on light and dark backgrounds.
      pixel[3] = !and_bit ? 255 : (xor_bit ? 160 : 0);
    }
  }
  return shape;
}

std::optional<PointerShape> colour(const DxgiPointerShapeInfo& info, std::span<const uint8_t> bytes,
                                   bool masked) {
  const uint32_t width = info.width;
  const uint32_t height = info.height;
  if (info.pitch < uint64_t{width} * 4) return std::nullopt;
  if (!last_byte_inside(height - 1, info.pitch, uint64_t{width} * 4 - 1, bytes.size())) {
    return std::nullopt;
  }

  PointerShape shape;
  shape.width = width;
  shape.height = height;
  shape.rgba.resize(size_t{width} * height * 4);
  for (uint32_t r = 0; r < height; ++r) {
    const uint8_t* source = bytes.data() + size_t{r} * info.pitch;
    uint8_t* target = shape.rgba.data() + size_t{r} * width * 4;
    for (uint32_t c = 0; c < width; ++c, source += 4, target += 4) {
      const uint8_t blue = source[0];
      const uint8_t green = source[1];
      const uint8_t red = source[2];
      uint8_t alpha = source[3];
      if (masked) {
        // A set mask means "combine with the screen"; only its coloured pixels can be shown.
        alpha = (alpha == 0 || red != 0 || green != 0 || blue != 0) ? 255 : 0;
      }
      target[0] = red;
      target[1] = green;
      target[2] = blue;
      target[3] = alpha;
    }
  }
  return shape;
}

}  // namespace

std::optional<PointerShape> convert_dxgi_pointer_shape(const DxgiPointerShapeInfo& info,
                                                       std::span<const uint8_t> bytes) {
  std::optional<PointerShape> shape;
  const uint32_t image_height =
      info.type == kPointerShapeMonochrome ? info.height / 2 : info.height;
  if (info.width == 0 || image_height == 0) return std::nullopt;
  switch (info.type) {
    case kPointerShapeMonochrome:
      shape = monochrome(info, bytes);
      break;
    case kPointerShapeColor:
      shape = colour(info, bytes, false);
      break;
    case kPointerShapeMaskedColor:
      shape = colour(info, bytes, true);
      break;
    default:
      return std::nullopt;  // a type of the platform's, not an enumeration of ours
  }
  if (shape) {
    shape->hotspot_x = static_cast<uint32_t>(std::max(info.hotspot_x, 0));
    shape->hotspot_y = static_cast<uint32_t>(std::max(info.hotspot_y, 0));
  }
  return shape;
}

}  // namespace velm::media::windows_rules
