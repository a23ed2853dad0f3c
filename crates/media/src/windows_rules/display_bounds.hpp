// Where a display lies on the virtual desktop, from the output's desktop rectangle as DXGI
// reports it.
#pragma once

#include <cstdint>

namespace velm::media::windows_rules {

struct DisplayBounds {
  int32_t x = 0;  // top-left corner
  int32_t y = 0;
  uint32_t width = 0;    // right - left, 0 when negative
  uint32_t height = 0;   // bottom - top, 0 when negative
  bool primary = false;  // the top-left corner is (0, 0); two displays there are both primary
  friend bool operator==(const DisplayBounds&, const DisplayBounds&) = default;
};

// Sizes are worked out in 64 bits, so the widest rectangle a 32-bit desktop can describe
// gives its true size instead of an overflow.
DisplayBounds display_bounds(int32_t left, int32_t top, int32_t right, int32_t bottom);

}  // namespace velm::media::windows_rules
