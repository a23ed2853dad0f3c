// The Linux encoder backends over libavcodec, in the order the factory tries them: h264_vaapi
// (a DRM render node, NV12 hardware frames uploaded from the converter's slots), h264_nvenc
// (the CUDA driver), libx264 with its tuned settings. All share the swscale converter.
#pragma once

#include <memory>
#include <vector>

#include "linux/libav_transform.hpp"
#include "linux/x264_settings.hpp"
#include "velm/media/encoder/encoder_settings.hpp"
#include "velm/media/encoder_factory.hpp"

namespace velm::media::linux_platform {

std::unique_ptr<EncoderBackend> make_vaapi_backend();
std::unique_ptr<EncoderBackend> make_nvenc_backend();
std::unique_ptr<EncoderBackend> make_x264_backend(X264Settings settings = {});

// The backend list for the EncoderFactory: vaapi, nvenc, x264.
std::vector<std::unique_ptr<EncoderBackend>> linux_encoder_backends();

// An open libx264 transform, not yet streaming, for `settings` with `x264`; the backend's own
// path, also used directly by measurements of the settings. Errors name the failed call.
MediaResult<std::shared_ptr<LibavTransform>> open_x264_transform(const EncoderSettings& settings,
                                                                 const X264Settings& x264);

}  // namespace velm::media::linux_platform
