// The bars around a letterboxed picture in a 32-bit BGRX image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velm/media/letterbox.hpp"

namespace velm::media::linux_platform {

// A colour as the bytes of one BGRX pixel.
struct BgrxColour {
  uint8_t blue = 0;
  uint8_t green = 0;
  uint8_t red = 0;
  friend bool operator==(const BgrxColour&, const BgrxColour&) = default;
};

// The window background around the picture: red 0.055, green 0.047, blue 0.039.
inline constexpr BgrxColour kBarColour{10, 12, 14};

// Paints every pixel of the width x height image (rows `stride` bytes apart) outside `picture`
// in `colour`, the fourth byte 0xFF. A rectangle reaching past the image is clipped to it.
void fill_bars(uint8_t* pixels, size_t stride, uint32_t width, uint32_t height,
               VideoRectangle picture, BgrxColour colour);

}  // namespace velm::media::linux_platform
