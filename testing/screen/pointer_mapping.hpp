// Between points of the viewer window and pixels of the remote screen, through the letterbox
// rectangle in which the viewer shows the remote picture.
#pragma once

#include <cstdint>

#include "velm/media/letterbox.hpp"

namespace velm::screen {

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// The window point at the centre of the remote pixel (rx, ry) of a source_width x
// source_height screen shown in `picture`; remote pixels outside the screen are clamped to it.
Point window_point_of_remote(media::VideoRectangle picture, uint32_t source_width,
                             uint32_t source_height, int32_t rx, int32_t ry);

// The remote pixel under the window point (wx, wy), clamped to the screen.
Point remote_pixel_of_window(media::VideoRectangle picture, uint32_t source_width,
                             uint32_t source_height, int32_t wx, int32_t wy);

}  // namespace velm::screen
