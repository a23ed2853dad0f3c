#include "windows/mf/video_media_type.hpp"

#include <algorithm>

#include "windows/platform_error.hpp"

namespace velm::media::windows_platform {
namespace {

// Two 32-bit halves in one attribute, as MFSetAttributeSize and MFSetAttributeRatio store
// them (high half first).
HRESULT set_pair(IMFMediaType& type, const GUID& key, uint32_t high, uint32_t low) {
  return type.SetUINT64(key, (uint64_t{high} << 32) | low);
}

}  // namespace

MediaResult<MfMediaTypeRef> make_video_media_type(const GUID& subtype,
                                                  const EncoderSettings& settings) {
  MfMediaTypeRef type;
  if (const HRESULT result = MFCreateMediaType(type.put()); FAILED(result) || !type) {
    return velm::unexpected(platform_error("creating a media type", "MFCreateMediaType",
                                           FAILED(result) ? result : E_POINTER));
  }
  const struct {
    const char* call;
    HRESULT result;
  } steps[] = {
      {"SetGUID(MF_MT_MAJOR_TYPE)", type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video)},
      {"SetGUID(MF_MT_SUBTYPE)", type->SetGUID(MF_MT_SUBTYPE, subtype)},
      {"SetUINT64(MF_MT_FRAME_SIZE)",
       set_pair(*type.get(), MF_MT_FRAME_SIZE, settings.width, settings.height)},
      {"SetUINT64(MF_MT_FRAME_RATE)",
       set_pair(*type.get(), MF_MT_FRAME_RATE, std::max<uint32_t>(settings.fps, 1), 1)},
      {"SetUINT64(MF_MT_PIXEL_ASPECT_RATIO)",
       set_pair(*type.get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1)},
      {"SetUINT32(MF_MT_INTERLACE_MODE)",
       type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive)},
  };
  for (const auto& step : steps) {
    if (FAILED(step.result)) {
      return velm::unexpected(platform_error("media type", step.call, step.result));
    }
  }
  return type;
}

}  // namespace velm::media::windows_platform
