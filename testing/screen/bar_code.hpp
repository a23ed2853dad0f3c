// The frame counter as a bar code of black and white cells that survives scaling and lossy
// coding: a black and a white calibration cell, 24 bits of the counter and 8 bits of CRC-8 over
// it. The decoder samples cell centres in any scaled copy of the source, so it reads a picture
// of any size whose place in the copy is known.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "bgrx_picture.hpp"

namespace velm::screen {

inline constexpr uint32_t kCounterMask = 0xFFFFFF;  // the counter wraps at 2^24

// 32 data cells, true = black: the counter's 24 bits (most significant first) then the CRC.
std::array<bool, 32> bar_code_bits(uint32_t counter);

// CRC-8 (polynomial 0x07, initial 0) of the counter's three bytes.
uint8_t counter_check(uint32_t counter);

// Paints the bar code of `counter` (its low 24 bits) with its quiet frame into `picture`, which
// is the whole width x height source.
void paint_bar_code(BgrxPicture& picture, uint32_t counter);

// Why a picture holds no counter.
enum class BarCodeFailure {
  LowContrast,  // the calibration cells are not clearly black and white (no picture yet)
  Ambiguous,    // a cell is too close to the threshold to tell
  BadCheck,     // every cell read, but the CRC does not match the counter
};
std::string_view failure_name(BarCodeFailure failure);

// Reads the counter from `image`, in which the whole source_width x source_height picture
// appears scaled to `picture` (coordinates of `image`, possibly starting outside it when the
// image is a grab of the bar-code area only). Each cell is the mean luma of its central half.
std::expected<uint32_t, BarCodeFailure> decode_bar_code(BgrxView image, double picture_x,
                                                        double picture_y, double picture_w,
                                                        double picture_h, uint32_t source_width,
                                                        uint32_t source_height);

}  // namespace velm::screen
