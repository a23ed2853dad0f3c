#include "velm/stream/host/encoded_size.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velm::stream {
namespace {

uint32_t scaled_side(uint32_t side, double scale) {
  const double scaled =
      std::clamp(side * scale, 0.0, static_cast<double>(std::numeric_limits<uint32_t>::max()));
  const uint32_t even = static_cast<uint32_t>(scaled) & ~uint32_t{1};
  return even < 3 ? 2 : even;
}

}  // namespace

std::optional<uint32_t> pixel_budget(uint32_t vendor_id, std::optional<uint32_t> max_pixels) {
  constexpr uint32_t kVendorIntel = 0x8086;
  if (max_pixels) return max_pixels;
  if (vendor_id == kVendorIntel) return kDefaultPixelBudget;
  return std::nullopt;
}

EncodedSize encoded_size(uint32_t width, uint32_t height, std::optional<uint32_t> budget) {
  const uint64_t pixels = uint64_t{width} * height;
  if (budget && pixels > *budget) {
    const double scale = std::sqrt(static_cast<double>(*budget) / static_cast<double>(pixels));
    return {scaled_side(width, scale), scaled_side(height, scale)};
  }
  return {width & ~uint32_t{1}, height & ~uint32_t{1}};
}

}  // namespace velm::stream
