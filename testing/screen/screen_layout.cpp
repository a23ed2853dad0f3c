#include "screen_layout.hpp"

#include <algorithm>
#include <cmath>

namespace velm::screen {
namespace {

int32_t round_px(double v) { return static_cast<int32_t>(std::lround(v)); }

}  // namespace

BarCodeGeometry bar_code_geometry(uint32_t width, uint32_t height) {
  BarCodeGeometry g;
  g.cell_w = width / 40.0;
  g.cell_h = height / 30.0;
  // One cell from the top-left corner, plus the half-cell quiet frame.
  g.origin_x = g.cell_w * 1.5;
  g.origin_y = g.cell_h * 1.5;
  return g;
}

PixelRect bar_code_rect(uint32_t width, uint32_t height) {
  const BarCodeGeometry g = bar_code_geometry(width, height);
  const double x0 = g.origin_x - g.cell_w / 2;
  const double y0 = g.origin_y - g.cell_h / 2;
  const double x1 = g.origin_x + g.cell_w * (kBarCodeColumns + 0.5);
  const double y1 = g.origin_y + g.cell_h * (kBarCodeRows + 0.5);
  return PixelRect{round_px(x0), round_px(y0), round_px(x1) - round_px(x0),
                   round_px(y1) - round_px(y0)};
}

PixelRect bar_code_cells_rect(uint32_t width, uint32_t height) {
  const BarCodeGeometry g = bar_code_geometry(width, height);
  const int32_t x0 = round_px(g.origin_x);
  const int32_t y0 = round_px(g.origin_y);
  return PixelRect{x0, y0, round_px(g.origin_x + g.cell_w * kBarCodeColumns) - x0,
                   round_px(g.origin_y + g.cell_h * kBarCodeRows) - y0};
}

PixelRect moving_rect(uint32_t width, uint32_t height) {
  const int32_t y0 = round_px(height * 0.78);
  const int32_t y1 = round_px(height * 0.92);
  return PixelRect{0, y0, static_cast<int32_t>(width), y1 - y0};
}

PixelRect map_rect(PixelRect rect, uint32_t width, uint32_t height, PixelRect target,
                   int32_t margin) {
  if (width == 0 || height == 0) return {};
  const double sx = static_cast<double>(target.w) / width;
  const double sy = static_cast<double>(target.h) / height;
  int32_t x0 = target.x + static_cast<int32_t>(std::floor(rect.x * sx)) - margin;
  int32_t y0 = target.y + static_cast<int32_t>(std::floor(rect.y * sy)) - margin;
  int32_t x1 = target.x + static_cast<int32_t>(std::ceil((rect.x + rect.w) * sx)) + margin;
  int32_t y1 = target.y + static_cast<int32_t>(std::ceil((rect.y + rect.h) * sy)) + margin;
  x0 = std::max(x0, target.x);
  y0 = std::max(y0, target.y);
  x1 = std::min(x1, target.x + target.w);
  y1 = std::min(y1, target.y + target.h);
  if (x1 <= x0 || y1 <= y0) return {};
  return PixelRect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace velm::screen
