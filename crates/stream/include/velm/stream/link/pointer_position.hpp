// Where a pointer at fractional window coordinates lands on the remote display.
#pragma once

#include <cstdint>
#include <optional>

#include "velm/proto/media_control.hpp"

namespace velm::stream {

// A pixel on the host's virtual desktop.
struct PointerPosition {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const PointerPosition&, const PointerPosition&) = default;
};

// Maps fractions of the picture (0 left/top, 1 right/bottom) to a pixel of `rect`: each
// fraction is clamped to 0 .. 1, scaled by extent - 1 and rounded half away from zero. A
// fraction that is not a number gives the rectangle's edge (offset 0); the sum with the
// rectangle's corner saturates to the signed 32-bit range. None while either extent is 0.
std::optional<PointerPosition> map_fraction_to_display(const proto::DisplayRect& rect, double fx,
                                                       double fy);

}  // namespace velm::stream
