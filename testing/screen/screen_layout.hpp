// Where the painter puts its parts, as a function of the painted screen's size only. Every place
// is a fixed fraction of the size, so that a copy of the screen at another size (the stream's
// scaled size, the viewer's letterbox) holds the parts at the same fractions.
#pragma once

#include <cstdint>

#include "bgrx_picture.hpp"

namespace velm::screen {

// The bar code: kBarCodeColumns x kBarCodeRows cells inside a white quiet frame of half a cell.
inline constexpr int kBarCodeColumns = 17;
inline constexpr int kBarCodeRows = 2;

// Sizes in source pixels as doubles, so that the same fractions apply at any scale.
struct BarCodeGeometry {
  double origin_x = 0;  // the first cell's top-left corner
  double origin_y = 0;
  double cell_w = 0;  // 1/40 of the width: 48 px at 1920, 32 px at 1280
  double cell_h = 0;  // 1/30 of the height
};

BarCodeGeometry bar_code_geometry(uint32_t width, uint32_t height);

// The bar code with its quiet frame, in whole pixels of the width x height screen.
PixelRect bar_code_rect(uint32_t width, uint32_t height);

// The cells alone, without the quiet frame: all a reader has to grab.
PixelRect bar_code_cells_rect(uint32_t width, uint32_t height);

// The band of moving content: the full width, from 78 % to 92 % of the height.
PixelRect moving_rect(uint32_t width, uint32_t height);

// `rect` of a width x height source as it appears in `target` (a picture of the whole source
// scaled there), grown by `margin` pixels on every side and clipped to `target`.
PixelRect map_rect(PixelRect rect, uint32_t width, uint32_t height, PixelRect target,
                   int32_t margin);

}  // namespace velm::screen
