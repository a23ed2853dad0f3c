// The media types of the encoder's input and output streams.
#pragma once

#include "velm/media/encoder/encoder_settings.hpp"
#include "velm/media/media_error.hpp"
#include "windows/com_handles.hpp"

namespace velm::media::windows_platform {

// A progressive video type of `subtype` at the settings' size, max(fps, 1)/1 frames per
// second and square pixels. Errors: "creating a media type", "media type".
MediaResult<MfMediaTypeRef> make_video_media_type(const GUID& subtype,
                                                  const EncoderSettings& settings);

}  // namespace velm::media::windows_platform
