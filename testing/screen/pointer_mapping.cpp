#include "pointer_mapping.hpp"

#include <algorithm>
#include <cmath>

namespace velm::screen {
namespace {

// The point along an extent of `shown` window pixels at the centre of source pixel `index`
// out of `count`.
int32_t to_window(int32_t index, uint32_t count, uint32_t origin, uint32_t shown) {
  if (count == 0 || shown == 0) return static_cast<int32_t>(origin);
  const int64_t clamped = std::clamp<int64_t>(index, 0, int64_t{count} - 1);
  const double centre = (static_cast<double>(clamped) + 0.5) * shown / count;
  const auto offset =
      std::clamp<int64_t>(static_cast<int64_t>(std::floor(centre)), 0, int64_t{shown} - 1);
  return static_cast<int32_t>(origin + offset);
}

int32_t to_remote(int32_t point, uint32_t count, uint32_t origin, uint32_t shown) {
  if (count == 0 || shown == 0) return 0;
  const double at = (static_cast<double>(point) - origin + 0.5) * count / shown;
  return static_cast<int32_t>(
      std::clamp<int64_t>(static_cast<int64_t>(std::floor(at)), 0, int64_t{count} - 1));
}

}  // namespace

Point window_point_of_remote(media::VideoRectangle picture, uint32_t source_width,
                             uint32_t source_height, int32_t rx, int32_t ry) {
  return Point{to_window(rx, source_width, picture.left, picture.width),
               to_window(ry, source_height, picture.top, picture.height)};
}

Point remote_pixel_of_window(media::VideoRectangle picture, uint32_t source_width,
                             uint32_t source_height, int32_t wx, int32_t wy) {
  return Point{to_remote(wx, source_width, picture.left, picture.width),
               to_remote(wy, source_height, picture.top, picture.height)};
}

}  // namespace velm::screen
