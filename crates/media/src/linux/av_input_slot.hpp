// The encoder input slot of the Linux backends: a software AVFrame of the encoded size in the
// encoder's input format, which the converter fills and the transform reads.
#pragma once

#include "linux/av_handles.hpp"
#include "velm/media/frame_converter.hpp"

namespace velm::media::linux_platform {

// A software picture of the encoded size in the encoder's input format; the transform of the
// same backend reads it (and uploads it where the encoder needs hardware frames).
class AvInputSlot final : public EncoderInputSlot {
 public:
  explicit AvInputSlot(AvFramePtr frame) : frame_(std::move(frame)) {}
  AVFrame& frame() { return *frame_; }
  const AVFrame& frame() const { return *frame_; }

 private:
  AvFramePtr frame_;
};

}  // namespace velm::media::linux_platform
