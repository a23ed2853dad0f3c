// Displays turned to portrait or upside down: desktop duplication delivers the image as the
// output scans it out (unrotated) and says how the output turns it. The encoder's video
// processor turns it back by the same amount, so the encoded picture is upright and matches the
// display's rectangle in desktop coordinates, where the viewer maps the pointer.
#pragma once

#include <cstdint>

namespace velm::media::windows_rules {

// Clockwise turn from the duplicated image to the upright desktop.
enum class DisplayRotation : uint8_t { Identity, Rotate90, Rotate180, Rotate270 };

// From the duplication's rotation (unspecified 0, identity 1, 90° 2, 180° 3, 270° 4). Unspecified
// and values outside the range are Identity: the image is taken as it comes.
DisplayRotation display_rotation_from_dxgi(uint32_t dxgi_mode_rotation);

// The video processor's stream rotation for `rotation` (identity 0, 90° 1, 180° 2, 270° 3).
uint32_t video_processor_rotation(DisplayRotation rotation);

// Width and height.
struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// The size of a width x height duplicated image once turned upright: swapped for a quarter
// turn, unchanged otherwise. The encoded size is worked out from this size.
PictureSize upright_size(uint32_t width, uint32_t height, DisplayRotation rotation);

}  // namespace velm::media::windows_rules
