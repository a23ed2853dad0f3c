// Seam: showing decoded pictures letterboxed in the viewer window.
#pragma once

#include <cstdint>

#include "velm/media/h264_decoder.hpp"
#include "velm/media/letterbox.hpp"
#include "velm/media/media_error.hpp"

namespace velm::media {

// Used by the viewer thread only.
class Presenter {
 public:
  virtual ~Presenter() = default;

  // The window's client area is now width x height (0 counts as 1). The same size does
  // nothing. On failure the old size stays.
  virtual MediaResult<void> resize(uint32_t width, uint32_t height) = 0;

  // Shows the top-left video_width x video_height pixels of `frame` letterboxed in the client
  // area, the bars in the background colour.
  virtual MediaResult<void> present(const DecodedFrame& frame, uint32_t video_width,
                                    uint32_t video_height) = 0;

  // Where the last present put the picture; all zero before the first.
  virtual VideoRectangle video_rectangle() const = 0;
};

}  // namespace velm::media
