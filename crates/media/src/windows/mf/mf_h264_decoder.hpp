// The viewer's H.264 decoder: the system's decoder transform bound to the viewer's device
// through a DXGI device manager, so each picture stays in an NV12 texture on the GPU.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "velm/media/display_source.hpp"
#include "velm/media/h264_decoder.hpp"
#include "windows/com_handles.hpp"

namespace velm::media::windows_platform {

// One decoded picture: the decoder's output sample with its texture and array slice. Holding
// the sample keeps its surface out of the decoder's pool until the picture is presented or
// dropped; releasing only the texture would hand the surface back while it is still shown.
class MfDecodedPicture final : public DecodedPicture {
 public:
  MfDecodedPicture(MfSampleRef sample, D3D11Texture2DRef texture, uint32_t subresource)
      : sample_(std::move(sample)), texture_(std::move(texture)), subresource_(subresource) {}

  ID3D11Texture2D& texture() const { return *texture_.get(); }
  uint32_t subresource() const { return subresource_; }

 private:
  MfSampleRef sample_;
  D3D11Texture2DRef texture_;
  uint32_t subresource_;
};

class MfH264Decoder final : public H264Decoder {
 public:
  MfH264Decoder(MfTransformRef transform, MfDxgiDeviceManagerRef manager)
      : transform_(std::move(transform)), manager_(std::move(manager)) {}

  // At most four pictures are taken out and the newest is kept (windows_rules/newest_picture).
  // Errors: "creating an input buffer", "locking an input buffer", "creating an input sample",
  // "feeding the decoder", "setting the NV12 output type", "decoding", "decoder output",
  // "decoder output is not on the GPU", "decoder texture". The decoder stays usable.
  MediaResult<std::optional<DecodedFrame>> decode(std::span<const uint8_t> bytes,
                                                  bool keyframe) override;

 private:
  MfTransformRef transform_;
  MfDxgiDeviceManagerRef manager_;
};

// A streaming decoder on `device` (borrowed). Errors: "starting Media Foundation", "creating
// the H.264 decoder", "decoder attributes", "creating the DXGI device manager", Unavailable
// "device manager", "binding the device manager", "enabling hardware decoding", "creating a
// media type", "media type", "setting the decoder input type", "setting the NV12 output type".
MediaResult<std::unique_ptr<MfH264Decoder>> create_h264_decoder(const GpuDevice& device);

// Makes the first NV12 type the decoder offers its output type; none offered is no error.
// Error: "setting the NV12 output type".
MediaResult<void> select_nv12_output(IMFTransform& transform);

}  // namespace velm::media::windows_platform
