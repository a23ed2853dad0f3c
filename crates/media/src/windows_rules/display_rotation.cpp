#include "windows_rules/display_rotation.hpp"

namespace velm::media::windows_rules {

DisplayRotation display_rotation_from_dxgi(uint32_t dxgi_mode_rotation) {
  switch (dxgi_mode_rotation) {
    case 2:
      return DisplayRotation::Rotate90;
    case 3:
      return DisplayRotation::Rotate180;
    case 4:
      return DisplayRotation::Rotate270;
    default:
      return DisplayRotation::Identity;  // 0 unspecified, 1 identity, or outside the range
  }
}

uint32_t video_processor_rotation(DisplayRotation rotation) {
  switch (rotation) {
    case DisplayRotation::Identity:
      return 0;
    case DisplayRotation::Rotate90:
      return 1;
    case DisplayRotation::Rotate180:
      return 2;
    case DisplayRotation::Rotate270:
      return 3;
  }
  __builtin_unreachable();
}

PictureSize upright_size(uint32_t width, uint32_t height, DisplayRotation rotation) {
  switch (rotation) {
    case DisplayRotation::Identity:
    case DisplayRotation::Rotate180:
      return {width, height};
    case DisplayRotation::Rotate90:
    case DisplayRotation::Rotate270:
      return {height, width};
  }
  __builtin_unreachable();
}

}  // namespace velm::media::windows_rules
