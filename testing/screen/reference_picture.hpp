// The painter's picture, a pure function of the screen size (and, for the moving band, of the
// frame number): smooth gradients and large colour blocks that H.264 keeps close to the
// original, so a copy that went through the stream can be compared with a fresh rendering.
#pragma once

#include <cstdint>

#include "bgrx_picture.hpp"

namespace velm::screen {

// The static picture of a width x height screen, with the bar code of counter 0 and the moving
// band at frame 0.
BgrxPicture render_reference(uint32_t width, uint32_t height);

// Redraws the moving band (screen_layout's moving_rect) of `picture` for `frame`: lines of
// text-like glyphs scrolling left and coloured shapes sliding right, so the encoder sees the
// fine detail and motion of a real desktop.
void paint_moving_band(BgrxPicture& picture, uint64_t frame);

}  // namespace velm::screen
