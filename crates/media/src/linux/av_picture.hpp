// A decoded picture of the Linux decoder: it holds its own reference to the decoder's AVFrame,
// so the decoder's pool cannot hand the buffer to the next picture before it is presented or
// dropped.
#pragma once

#include <memory>

#include "linux/av_handles.hpp"
#include "velm/media/h264_decoder.hpp"

namespace velm::media::linux_platform {

class AvPicture final : public DecodedPicture {
 public:
  explicit AvPicture(AvFramePtr frame) : frame_(std::move(frame)) {}
  const AVFrame& frame() const { return *frame_; }

 private:
  AvFramePtr frame_;
};

}  // namespace velm::media::linux_platform
