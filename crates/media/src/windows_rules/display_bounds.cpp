#include "windows_rules/display_bounds.hpp"

namespace velm::media::windows_rules {
namespace {

uint32_t extent(int32_t from, int32_t to) {
  const int64_t length = int64_t{to} - int64_t{from};
  return length > 0 ? static_cast<uint32_t>(length) : 0;
}

}  // namespace

DisplayBounds display_bounds(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  return DisplayBounds{left, top, extent(left, right), extent(top, bottom), left == 0 && top == 0};
}

}  // namespace velm::media::windows_rules
