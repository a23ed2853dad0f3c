// How the reader judges a picture in the viewer window: the reference scaled to the letterbox
// rectangle, PSNR over that rectangle outside the parts that change, and the bars around it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "bgrx_picture.hpp"

namespace velm::screen {

// `source` resampled to width x height with a triangle filter whose support widens with the
// reduction, as bilinear scalers do (so a reduction averages every source pixel it covers).
BgrxPicture scale_picture(BgrxView source, uint32_t width, uint32_t height);

// PSNR in dB over the RGB channels of the pixels of `image` inside `area` (image coordinates)
// against `expected` (area.w x area.h), leaving out pixels inside any of `excluded` (image
// coordinates). 99 for identical pixels; nullopt when no pixel is compared.
std::optional<double> psnr_db(BgrxView image, PixelRect area, BgrxView expected,
                              std::span<const PixelRect> excluded);

// The pixels of `image` outside `picture` (the bars).
struct BarsVerdict {
  uint64_t pixels = 0;       // how many there are
  uint64_t off_colour = 0;   // how many differ from the colour by more than the tolerance
  uint32_t mean_colour = 0;  // their mean colour (0 when there are none)
  bool ok() const { return off_colour == 0; }
};
BarsVerdict check_bars(BgrxView image, PixelRect picture, uint32_t colour, uint32_t tolerance);

}  // namespace velm::screen
