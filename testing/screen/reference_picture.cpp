#include "reference_picture.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "bar_code.hpp"
#include "screen_layout.hpp"

namespace velm::screen {
namespace {

// Distinct colours, far apart from each other and from the gradient behind them, but short of
// full saturation: 4:2:0 chroma at block edges and a viewer converting with another colour
// matrix than the encoder's cost far less PSNR on moderate chroma.
constexpr std::array<uint32_t, 12> kPalette = {
    rgb(220, 40, 40),  rgb(40, 200, 60),  rgb(40, 70, 220),   rgb(240, 220, 40),
    rgb(200, 60, 200), rgb(40, 200, 210), rgb(250, 140, 30),  rgb(120, 120, 120),
    rgb(20, 110, 60),  rgb(130, 30, 90),  rgb(230, 230, 230), rgb(30, 30, 60),
};
constexpr int kBlockColumns = 6;
constexpr int kBlockRows = 2;

// `colour` moved 35 % of the way to mid grey.
uint32_t muted(uint32_t colour) {
  auto mix = [](uint32_t c) { return (c * 65 + 128 * 35) / 100; };
  return rgb(mix(red_of(colour)), mix(green_of(colour)), mix(blue_of(colour)));
}

uint32_t gradient(double u, double v) {
  const auto r = static_cast<uint32_t>(40 + 180 * u);
  const auto g = static_cast<uint32_t>(50 + 160 * v);
  const auto b = static_cast<uint32_t>(190 - 120 * u * v);
  return rgb(r, g, b);
}

// A 5 x 7 glyph for character `index`, as 35 bits drawn from a hash (looks like text, costs
// nothing to keep).
bool glyph_dot(uint64_t index, int gx, int gy) {
  uint64_t h = (index + 1) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return ((h >> (gy * 5 + gx)) & 1u) != 0;
}

}  // namespace

BgrxPicture render_reference(uint32_t width, uint32_t height) {
  BgrxPicture picture(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    const double v = (y + 0.5) / height;
    for (uint32_t x = 0; x < width; ++x) picture.at(x, y) = gradient((x + 0.5) / width, v);
  }
  // Colour blocks between the bar code and the moving band: 5 % to 95 % across, 22 % to 70 %
  // down, each inset by a tenth of its cell.
  for (int row = 0; row < kBlockRows; ++row) {
    for (int col = 0; col < kBlockColumns; ++col) {
      const double cw = 0.90 / kBlockColumns;
      const double ch = 0.48 / kBlockRows;
      const double u0 = 0.05 + col * cw + cw * 0.1;
      const double v0 = 0.22 + row * ch + ch * 0.1;
      const auto x0 = static_cast<uint32_t>(std::lround(u0 * width));
      const auto y0 = static_cast<uint32_t>(std::lround(v0 * height));
      const auto x1 = static_cast<uint32_t>(std::lround((u0 + cw * 0.8) * width));
      const auto y1 = static_cast<uint32_t>(std::lround((v0 + ch * 0.8) * height));
      const uint32_t colour = muted(kPalette[static_cast<size_t>(row * kBlockColumns + col)]);
      for (uint32_t y = y0; y < std::min(y1, height); ++y) {
        for (uint32_t x = x0; x < std::min(x1, width); ++x) picture.at(x, y) = colour;
      }
    }
  }
  paint_bar_code(picture, 0);
  paint_moving_band(picture, 0);
  return picture;
}

void paint_moving_band(BgrxPicture& picture, uint64_t frame) {
  const PixelRect band = moving_rect(picture.width, picture.height);
  if (band.w <= 0 || band.h <= 0) return;
  // Glyph dots scale with the screen height: 3 px at 1080.
  const int dot = std::max(1, static_cast<int>(picture.height / 360));
  const int glyph_w = dot * 6;  // 5 dots and a gap
  const int line_h = dot * 9;   // 7 dots and a gap of two
  const int64_t scroll = static_cast<int64_t>(frame) * 4;
  const int64_t slide = static_cast<int64_t>(frame) * 6;
  for (int32_t y = band.y; y < band.y + band.h; ++y) {
    const int line = (y - band.y) / line_h;
    const int gy = ((y - band.y) % line_h) / dot;
    const uint32_t paper = (line % 2 == 0) ? rgb(250, 250, 245) : rgb(235, 240, 250);
    for (int32_t x = 0; x < band.w; ++x) {
      // Each line scrolls at its own speed, as several text windows would.
      const int64_t tx = x + scroll * (line % 3 + 1);
      const int64_t column = tx / glyph_w;
      const int gx = static_cast<int>((tx % glyph_w) / dot);
      bool ink = gy < 7 && gx < 5 && glyph_dot(static_cast<uint64_t>(column * 131 + line), gx, gy);
      // Every eighth character place is a space.
      if (column % 8 == 7) ink = false;
      uint32_t colour = ink ? rgb(20, 20, 30) : paper;
      // Shapes sliding right over the text: a square every 400 px.
      const int64_t sx = ((x - slide) % 400 + 400) % 400;
      if (sx < band.h / 2 && (y - band.y) > band.h / 4 && (y - band.y) < band.h / 4 + band.h / 2) {
        colour = kPalette[static_cast<size_t>(((x - slide) / 400 % 12 + 12) % 12)];
      }
      picture.at(static_cast<uint32_t>(band.x + x), static_cast<uint32_t>(y)) = colour;
    }
  }
}

}  // namespace velm::screen
