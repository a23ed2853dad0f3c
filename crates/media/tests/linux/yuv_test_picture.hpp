// Decoded pictures made in memory for scaler and presenter tests: 4:2:0 planes painted from a
// colour function, as the H.264 decoder hands them out.
#pragma once

#include <cstdint>
#include <functional>

extern "C" {
#include <libavutil/frame.h>
}

#include "linux/av_picture.hpp"

namespace velm::media::linux_platform::testing {

struct Yuv {
  uint8_t y = 16;
  uint8_t cb = 128;
  uint8_t cr = 128;
};

// BT.709 limited-range values of full-range RGB colours.
inline constexpr Yuv kYuvWhite{235, 128, 128};
inline constexpr Yuv kYuvBlack{16, 128, 128};
inline constexpr Yuv kYuvRed{63, 102, 240};
inline constexpr Yuv kYuvGreen{173, 42, 26};
inline constexpr Yuv kYuvBlue{32, 240, 118};

// A yuv420p picture of width x height; each 2 x 2 block takes the colour of its top-left
// pixel. Planes are padded past the width as a decoder's are.
inline AvFramePtr yuv_picture(int width, int height, const std::function<Yuv(int x, int y)>& at,
                              AVColorSpace space = AVCOL_SPC_BT709,
                              AVColorRange range = AVCOL_RANGE_MPEG) {
  AvFramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  frame->colorspace = space;
  frame->color_range = range;
  if (av_frame_get_buffer(frame.get(), 64) < 0) return nullptr;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Yuv colour = at(x & ~1, y & ~1);
      frame->data[0][y * frame->linesize[0] + x] = colour.y;
      if ((x | y) % 2 == 0) {
        frame->data[1][(y / 2) * frame->linesize[1] + x / 2] = colour.cb;
        frame->data[2][(y / 2) * frame->linesize[2] + x / 2] = colour.cr;
      }
    }
  }
  return frame;
}

inline AvFramePtr solid_picture(int width, int height, Yuv colour) {
  return yuv_picture(width, height, [colour](int, int) { return colour; });
}

}  // namespace velm::media::linux_platform::testing
