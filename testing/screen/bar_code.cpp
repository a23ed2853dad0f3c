#include "bar_code.hpp"

#include <algorithm>
#include <cmath>

#include "screen_layout.hpp"

namespace velm::screen {
namespace {

constexpr uint32_t kBlack = rgb(0, 0, 0);
constexpr uint32_t kWhite = rgb(255, 255, 255);
// The calibration cells: the first one black, the last one white.
constexpr int kCells = kBarCodeColumns * kBarCodeRows;
static_assert(kCells == 32 + 2);
// Black and white must differ by this much luma after coding, and each data cell must lie at
// least this share of that difference away from the middle: a cell caught between two counters
// or smeared by a lossy coder reads as ambiguous, never as a wrong bit.
constexpr double kMinContrast = 80.0;
constexpr double kMinMargin = 0.25;

int32_t round_px(double v) { return static_cast<int32_t>(std::lround(v)); }

// The cell's colour: calibration first and last, the data bits between.
bool cell_is_black(int cell, const std::array<bool, 32>& bits) {
  if (cell == 0) return true;
  if (cell == kCells - 1) return false;
  return bits[static_cast<size_t>(cell - 1)];
}

double luma(uint32_t p) { return 0.299 * red_of(p) + 0.587 * green_of(p) + 0.114 * blue_of(p); }

// Mean luma of the central half of `cell`; NaN when that area lies outside the image.
double sample_cell(BgrxView image, int cell, const BarCodeGeometry& g, double sx, double sy,
                   double ox, double oy) {
  const int col = cell % kBarCodeColumns;
  const int row = cell / kBarCodeColumns;
  const double cx = ox + (g.origin_x + (col + 0.5) * g.cell_w) * sx;
  const double cy = oy + (g.origin_y + (row + 0.5) * g.cell_h) * sy;
  const double hw = std::max(0.5, g.cell_w * sx / 4);
  const double hh = std::max(0.5, g.cell_h * sy / 4);
  const int32_t x0 = static_cast<int32_t>(std::floor(cx - hw));
  const int32_t x1 = static_cast<int32_t>(std::ceil(cx + hw));
  const int32_t y0 = static_cast<int32_t>(std::floor(cy - hh));
  const int32_t y1 = static_cast<int32_t>(std::ceil(cy + hh));
  if (x0 < 0 || y0 < 0 || x1 > static_cast<int32_t>(image.width) ||
      y1 > static_cast<int32_t>(image.height) || x1 <= x0 || y1 <= y0) {
    return std::nan("");
  }
  double sum = 0;
  for (int32_t y = y0; y < y1; ++y) {
    for (int32_t x = x0; x < x1; ++x) sum += luma(image.at(x, y));
  }
  return sum / (double(x1 - x0) * (y1 - y0));
}

}  // namespace

uint8_t counter_check(uint32_t counter) {
  uint8_t crc = 0;
  for (int shift = 16; shift >= 0; shift -= 8) {
    crc ^= static_cast<uint8_t>((counter >> shift) & 0xFF);
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x07) : static_cast<uint8_t>(crc << 1);
    }
  }
  return crc;
}

std::array<bool, 32> bar_code_bits(uint32_t counter) {
  counter &= kCounterMask;
  const uint32_t word = (counter << 8) | counter_check(counter);
  std::array<bool, 32> bits{};
  for (size_t i = 0; i < 32; ++i) bits[i] = ((word >> (31 - i)) & 1u) != 0;
  return bits;
}

void paint_bar_code(BgrxPicture& picture, uint32_t counter) {
  const PixelRect frame = bar_code_rect(picture.width, picture.height);
  auto fill = [&](int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, static_cast<int32_t>(picture.width));
    y1 = std::min(y1, static_cast<int32_t>(picture.height));
    for (int32_t y = y0; y < y1; ++y) {
      std::fill_n(&picture.at(static_cast<uint32_t>(x0), static_cast<uint32_t>(y)),
                  std::max(0, x1 - x0), colour);
    }
  };
  fill(frame.x, frame.y, frame.x + frame.w, frame.y + frame.h, kWhite);
  const BarCodeGeometry g = bar_code_geometry(picture.width, picture.height);
  const std::array<bool, 32> bits = bar_code_bits(counter);
  for (int cell = 0; cell < kCells; ++cell) {
    if (!cell_is_black(cell, bits)) continue;
    const int col = cell % kBarCodeColumns;
    const int row = cell / kBarCodeColumns;
    fill(round_px(g.origin_x + col * g.cell_w), round_px(g.origin_y + row * g.cell_h),
         round_px(g.origin_x + (col + 1) * g.cell_w), round_px(g.origin_y + (row + 1) * g.cell_h),
         kBlack);
  }
}

std::string_view failure_name(BarCodeFailure failure) {
  switch (failure) {
    case BarCodeFailure::LowContrast:
      return "low contrast";
    case BarCodeFailure::Ambiguous:
      return "ambiguous cell";
    case BarCodeFailure::BadCheck:
      return "check mismatch";
  }
  return "unknown";
}

std::expected<uint32_t, BarCodeFailure> decode_bar_code(BgrxView image, double picture_x,
                                                        double picture_y, double picture_w,
                                                        double picture_h, uint32_t source_width,
                                                        uint32_t source_height) {
  if (source_width == 0 || source_height == 0 || picture_w <= 0 || picture_h <= 0) {
    return std::unexpected(BarCodeFailure::LowContrast);
  }
  const BarCodeGeometry g = bar_code_geometry(source_width, source_height);
  const double sx = picture_w / source_width;
  const double sy = picture_h / source_height;
  const double black = sample_cell(image, 0, g, sx, sy, picture_x, picture_y);
  const double white = sample_cell(image, kCells - 1, g, sx, sy, picture_x, picture_y);
  if (std::isnan(black) || std::isnan(white) || white - black < kMinContrast) {
    return std::unexpected(BarCodeFailure::LowContrast);
  }
  const double threshold = (black + white) / 2;
  const double margin = (white - black) * kMinMargin;
  uint32_t word = 0;
  for (int cell = 1; cell < kCells - 1; ++cell) {
    const double value = sample_cell(image, cell, g, sx, sy, picture_x, picture_y);
    if (std::isnan(value) || std::abs(value - threshold) < margin) {
      return std::unexpected(BarCodeFailure::Ambiguous);
    }
    word = (word << 1) | (value < threshold ? 1u : 0u);
  }
  const uint32_t counter = word >> 8;
  if (counter_check(counter) != (word & 0xFF)) return std::unexpected(BarCodeFailure::BadCheck);
  return counter;
}

}  // namespace velm::screen
