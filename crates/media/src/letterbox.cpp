#include "velm/media/letterbox.hpp"

#include <algorithm>
#include <cmath>

namespace velm::media {
namespace {

uint32_t rounded_within(double value, uint32_t limit) {
  const double rounded = std::round(value);  // halves away from zero
  const double kept = std::clamp(rounded, 0.0, 4294967295.0);
  return std::min(static_cast<uint32_t>(kept), limit);
}

}  // namespace

VideoRectangle letterbox(uint32_t video_width, uint32_t video_height, uint32_t window_width,
                         uint32_t window_height) {
  const double a = std::max<uint32_t>(video_width, 1);
  const double b = std::max<uint32_t>(video_height, 1);
  const double scale = std::min(window_width / a, window_height / b);
  VideoRectangle rect;
  rect.width = rounded_within(a * scale, window_width);
  rect.height = rounded_within(b * scale, window_height);
  rect.left = (window_width - rect.width) / 2;
  rect.top = (window_height - rect.height) / 2;
  return rect;
}

}  // namespace velm::media
