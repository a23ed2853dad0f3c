// The encoder input slot of this platform: an NV12 texture of the encoded size, the video
// processor's output view of it, and a sample whose only buffer wraps it for the transform.
#pragma once

#include "velm/media/frame_converter.hpp"
#include "windows/com_handles.hpp"

namespace velm::media::windows_platform {

class MfInputSlot final : public EncoderInputSlot {
 public:
  MfInputSlot(D3D11Texture2DRef texture, D3D11VideoProcessorOutputViewRef view, MfSampleRef sample)
      : texture_(std::move(texture)), view_(std::move(view)), sample_(std::move(sample)) {}

  ID3D11VideoProcessorOutputView& view() const { return *view_.get(); }
  IMFSample& sample() const { return *sample_.get(); }

 private:
  D3D11Texture2DRef texture_;
  D3D11VideoProcessorOutputViewRef view_;
  MfSampleRef sample_;
};

}  // namespace velm::media::windows_platform
