// Where the presenter's video processor reads and writes: the letterboxed picture in the swap
// chain and the rectangles of the processor pass, as plain numbers so that they are checked
// on any platform.
#pragma once

#include <cstdint>

#include "velm/media/letterbox.hpp"

namespace velm::media::windows_rules {

// A rectangle as Win32 stores it: edges in signed 32-bit pixels, right and bottom exclusive.
struct EdgeRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  friend bool operator==(const EdgeRect&, const EdgeRect&) = default;
};

// One present of a video_width x video_height picture on a surface_width x surface_height
// back buffer.
struct PresentGeometry {
  VideoRectangle video;  // the letterbox (each video side raised to 1), the viewer's rectangle
  EdgeRect source;       // the top-left video pixels of the decoded texture, which may be larger
  EdgeRect destination;  // the video rectangle on the back buffer; the rest is background
  friend bool operator==(const PresentGeometry&, const PresentGeometry&) = default;
};

// Sides and edges beyond 2^31 - 1 are held at 2^31 - 1 (a rectangle cannot say more).
PresentGeometry present_geometry(uint32_t video_width, uint32_t video_height,
                                 uint32_t surface_width, uint32_t surface_height);

// A swap chain's side for a client area side: at least 1, since a swap chain cannot be empty.
uint32_t swap_chain_side(uint32_t client_side);

}  // namespace velm::media::windows_rules
