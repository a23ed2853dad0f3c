#include "picture_compare.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace velm::screen {
namespace {

// Taps of one output sample: first source index and weights.
struct Taps {
  int32_t first = 0;
  std::vector<float> weights;
};

std::vector<Taps> filter_taps(uint32_t in, uint32_t out) {
  std::vector<Taps> taps(out);
  const double scale = static_cast<double>(in) / out;
  const double support = std::max(1.0, scale);
  for (uint32_t o = 0; o < out; ++o) {
    const double centre = (o + 0.5) * scale - 0.5;
    const auto lo = static_cast<int32_t>(std::floor(centre - support)) + 1;
    const auto hi = static_cast<int32_t>(std::ceil(centre + support)) - 1;
    Taps& t = taps[o];
    t.first = std::max(lo, 0);
    double total = 0;
    for (int32_t i = t.first; i <= std::min<int32_t>(hi, static_cast<int32_t>(in) - 1); ++i) {
      const double w = std::max(0.0, 1.0 - std::abs(i - centre) / support);
      t.weights.push_back(static_cast<float>(w));
      total += w;
    }
    if (total <= 0) {
      // Only at the very edge: take the nearest pixel.
      t.first = std::clamp<int32_t>(static_cast<int32_t>(std::lround(centre)), 0,
                                    static_cast<int32_t>(in) - 1);
      t.weights.assign(1, 1.0f);
      total = 1;
    }
    for (float& w : t.weights) w = static_cast<float>(w / total);
  }
  return taps;
}

}  // namespace

BgrxPicture scale_picture(BgrxView source, uint32_t width, uint32_t height) {
  BgrxPicture out(width, height);
  if (width == 0 || height == 0 || source.width == 0 || source.height == 0) return out;
  const std::vector<Taps> across = filter_taps(source.width, width);
  const std::vector<Taps> down = filter_taps(source.height, height);
  // Horizontal pass into floats, then vertical.
  std::vector<float> mid(size_t(width) * source.height * 3);
  for (uint32_t y = 0; y < source.height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      float r = 0, g = 0, b = 0;
      const Taps& t = across[x];
      for (size_t k = 0; k < t.weights.size(); ++k) {
        const uint32_t p = source.at(static_cast<uint32_t>(t.first) + static_cast<uint32_t>(k), y);
        r += t.weights[k] * red_of(p);
        g += t.weights[k] * green_of(p);
        b += t.weights[k] * blue_of(p);
      }
      float* m = &mid[(size_t(y) * width + x) * 3];
      m[0] = r;
      m[1] = g;
      m[2] = b;
    }
  }
  auto to_byte = [](float v) {
    return static_cast<uint32_t>(std::clamp(std::lround(v), 0L, 255L));
  };
  for (uint32_t y = 0; y < height; ++y) {
    const Taps& t = down[y];
    for (uint32_t x = 0; x < width; ++x) {
      float r = 0, g = 0, b = 0;
      for (size_t k = 0; k < t.weights.size(); ++k) {
        const float* m = &mid[((size_t(t.first) + k) * width + x) * 3];
        r += t.weights[k] * m[0];
        g += t.weights[k] * m[1];
        b += t.weights[k] * m[2];
      }
      out.at(x, y) = rgb(to_byte(r), to_byte(g), to_byte(b));
    }
  }
  return out;
}

std::optional<double> psnr_db(BgrxView image, PixelRect area, BgrxView expected,
                              std::span<const PixelRect> excluded) {
  double squared = 0;
  uint64_t samples = 0;
  for (int32_t y = 0; y < area.h; ++y) {
    const int32_t iy = area.y + y;
    if (iy < 0 || iy >= static_cast<int32_t>(image.height) ||
        y >= static_cast<int32_t>(expected.height)) {
      continue;
    }
    for (int32_t x = 0; x < area.w; ++x) {
      const int32_t ix = area.x + x;
      if (ix < 0 || ix >= static_cast<int32_t>(image.width) ||
          x >= static_cast<int32_t>(expected.width)) {
        continue;
      }
      if (std::any_of(excluded.begin(), excluded.end(),
                      [&](const PixelRect& r) { return r.contains(ix, iy); })) {
        continue;
      }
      const uint32_t a = image.at(static_cast<uint32_t>(ix), static_cast<uint32_t>(iy));
      const uint32_t b = expected.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
      const double dr = double(red_of(a)) - red_of(b);
      const double dg = double(green_of(a)) - green_of(b);
      const double db = double(blue_of(a)) - blue_of(b);
      squared += dr * dr + dg * dg + db * db;
      samples += 3;
    }
  }
  if (samples == 0) return std::nullopt;
  const double mse = squared / static_cast<double>(samples);
  if (mse <= 0) return 99.0;
  return std::min(99.0, 10.0 * std::log10(255.0 * 255.0 / mse));
}

BarsVerdict check_bars(BgrxView image, PixelRect picture, uint32_t colour, uint32_t tolerance) {
  BarsVerdict verdict;
  uint64_t r = 0, g = 0, b = 0;
  auto near = [&](uint32_t a, uint32_t e) {
    return static_cast<uint32_t>(std::abs(static_cast<int>(a) - static_cast<int>(e))) <= tolerance;
  };
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      if (picture.contains(static_cast<int32_t>(x), static_cast<int32_t>(y))) continue;
      const uint32_t p = image.at(x, y);
      ++verdict.pixels;
      r += red_of(p);
      g += green_of(p);
      b += blue_of(p);
      if (!near(red_of(p), red_of(colour)) || !near(green_of(p), green_of(colour)) ||
          !near(blue_of(p), blue_of(colour))) {
        ++verdict.off_colour;
      }
    }
  }
  if (verdict.pixels > 0) {
    verdict.mean_colour =
        rgb(static_cast<uint32_t>(r / verdict.pixels), static_cast<uint32_t>(g / verdict.pixels),
            static_cast<uint32_t>(b / verdict.pixels));
  }
  return verdict;
}

}  // namespace velm::screen
