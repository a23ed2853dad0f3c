// Seam: the encoder's converting half. It turns the captured image it was made for into
// encoder input slots of the encoded size (scaled, BT.709 limited-range YCbCr 4:2:0): the GPU
// video processor on Windows, swscale on Linux. Its slots are platform objects that the
// transform of the same backend reads.
#pragma once

#include <memory>

#include "velm/media/media_error.hpp"

namespace velm::media {

// One picture of the encoded size in the encoder's input format (an NV12 texture wrapped
// for the transform, a libav frame). Made by a converter; read by the same backend's
// transform.
class EncoderInputSlot {
 public:
  virtual ~EncoderInputSlot() = default;
};

// Used by the host media thread only.
class FrameConverter {
 public:
  virtual ~FrameConverter() = default;

  // A new slot that `convert` can fill and the backend's transform can take as input.
  virtual MediaResult<std::unique_ptr<EncoderInputSlot>> create_slot() = 0;

  // Converts the captured image as it is now into `slot`, which must come from this
  // converter's `create_slot`. Failure: "converting a frame".
  virtual MediaResult<void> convert(EncoderInputSlot& slot) = 0;
};

}  // namespace velm::media
