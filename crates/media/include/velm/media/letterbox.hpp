// Where a video goes in a window: as large as fits, aspect ratio kept, centred, with bars.
#pragma once

#include <cstdint>

namespace velm::media {

// Client pixels.
struct VideoRectangle {
  uint32_t left = 0;
  uint32_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const VideoRectangle&, const VideoRectangle&) = default;
};

// The rectangle of a video_width x video_height picture (each raised to 1) in a
// window_width x window_height area: the smaller scale of the two axes, sizes rounded half
// away from zero and kept inside the area, offsets rounded down.
VideoRectangle letterbox(uint32_t video_width, uint32_t video_height, uint32_t window_width,
                         uint32_t window_height);

}  // namespace velm::media
