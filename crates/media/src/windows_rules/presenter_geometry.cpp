#include "windows_rules/presenter_geometry.hpp"

#include <algorithm>

namespace velm::media::windows_rules {
namespace {

constexpr int64_t kLongMax = 2147483647;

int32_t held(int64_t value) { return static_cast<int32_t>(std::min(value, kLongMax)); }

}  // namespace

PresentGeometry present_geometry(uint32_t video_width, uint32_t video_height,
                                 uint32_t surface_width, uint32_t surface_height) {
  const uint32_t a = std::max<uint32_t>(video_width, 1);
  const uint32_t b = std::max<uint32_t>(video_height, 1);
  PresentGeometry geometry;
  geometry.video = letterbox(a, b, surface_width, surface_height);
  geometry.source = {0, 0, held(a), held(b)};
  const int64_t left = held(geometry.video.left);
  const int64_t top = held(geometry.video.top);
  geometry.destination = {static_cast<int32_t>(left), static_cast<int32_t>(top),
                          held(left + held(geometry.video.width)),
                          held(top + held(geometry.video.height))};
  return geometry;
}

uint32_t swap_chain_side(uint32_t client_side) { return std::max<uint32_t>(client_side, 1); }

}  // namespace velm::media::windows_rules
