#include "windows/mf/codec_api.hpp"

#include "encoder/encoder_log.hpp"
#include "velm/media/media_log.hpp"
#include "windows/platform_error.hpp"
#include "windows/wide_strings.hpp"

namespace velm::media::windows_platform {
namespace {

// eAVEncCommonRateControlMode_LowDelayVBR.
constexpr uint32_t kRateControlLowDelayVbr = 4;
constexpr uint32_t kQualityVsSpeed = 20;
// An unbounded group of pictures: keyframes come only when forced.
constexpr uint32_t kUnboundedGop = 0xFFFFFFFF;

std::string guid_text(const GUID& guid) {
  wchar_t text[40] = {};
  const int length = StringFromGUID2(guid, text, static_cast<int>(std::size(text)));
  return length > 0 ? narrow(text) : std::string();
}

bool set_variant(ICodecAPI& codec_api, const GUID& property, VARIANT& value) {
  GUID key = property;
  const HRESULT result = codec_api.SetValue(&key, &value);
  if (SUCCEEDED(result)) return true;
  if (media_log_enabled(MediaLogLevel::Debug, kEncoderLogTarget)) {
    media_log(
        MediaLogLevel::Debug, kEncoderLogTarget, "encoder setting not supported",
        {{"key", guid_text(property)},
         {"error",
          platform_error("setting an encoder value", "ICodecAPI::SetValue", result).message()}});
  }
  return false;
}

}  // namespace

bool set_codec_value(ICodecAPI& codec_api, const GUID& property, uint32_t value) {
  VARIANT variant;
  VariantInit(&variant);
  variant.vt = VT_UI4;
  variant.ulVal = value;
  return set_variant(codec_api, property, variant);
}

void apply_low_latency_settings(ICodecAPI& codec_api, const EncoderSettings& settings) {
  VARIANT low_latency;
  VariantInit(&low_latency);
  low_latency.vt = VT_BOOL;
  low_latency.boolVal = VARIANT_TRUE;
  set_variant(codec_api, CODECAPI_AVLowLatencyMode, low_latency);
  set_codec_value(codec_api, CODECAPI_AVEncCommonRateControlMode, kRateControlLowDelayVbr);
  set_codec_value(codec_api, CODECAPI_AVEncCommonMeanBitRate, settings.bitrate);
  set_codec_value(codec_api, CODECAPI_AVEncMPVDefaultBPictureCount, 0);
  set_codec_value(codec_api, CODECAPI_AVEncCommonQualityVsSpeed, kQualityVsSpeed);
  set_codec_value(codec_api, CODECAPI_AVEncMPVGOPSize, kUnboundedGop);
}

}  // namespace velm::media::windows_platform
