// The encoder's settings through ICodecAPI: each value set on its own, a refused one logged
// and skipped.
#pragma once

#include <cstdint>

#include "velm/media/encoder/encoder_settings.hpp"
#include "windows/com_handles.hpp"

namespace velm::media::windows_platform {

// Sets one VT_UI4 property; a failure is logged at debug level as "encoder setting not
// supported" with the property's GUID and the system's text. True when it was taken.
bool set_codec_value(ICodecAPI& codec_api, const GUID& property, uint32_t value);

// The low-latency configuration, in this order: low-latency mode, low-delay VBR at the
// settings' bit rate, no B-frames, quality-versus-speed 20, and no periodic keyframes (they
// come only when forced).
void apply_low_latency_settings(ICodecAPI& codec_api, const EncoderSettings& settings);

}  // namespace velm::media::windows_platform
