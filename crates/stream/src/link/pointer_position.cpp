#include "velm/stream/link/pointer_position.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velm::stream {
namespace {

// Offset of `fraction` along an extent of `extent` pixels (extent > 0): 0 .. extent - 1.
int64_t pixel_offset(double fraction, uint32_t extent) {
  // std::clamp passes NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(fraction)) return 0;
  const double clamped = std::clamp(fraction, 0.0, 1.0);
  // At most 2^32 - 2, exact in a double; std::round rounds halves away from zero.
  return static_cast<int64_t>(std::round(static_cast<double>(extent - 1) * clamped));
}

int32_t saturate_to_int32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

std::optional<PointerPosition> map_fraction_to_display(const proto::DisplayRect& rect, double fx,
                                                       double fy) {
  if (rect.width == 0 || rect.height == 0) return std::nullopt;
  return PointerPosition{
      .x = saturate_to_int32(int64_t{rect.x} + pixel_offset(fx, rect.width)),
      .y = saturate_to_int32(int64_t{rect.y} + pixel_offset(fy, rect.height)),
  };
}

}  // namespace velm::stream
