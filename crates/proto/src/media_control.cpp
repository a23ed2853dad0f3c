#include "velm/proto/media_control.hpp"

namespace velm::proto {

#define VELM_MEDIA_MEMBER(Type, accessor)                       \
  MediaControlMessage make_media_control_message(Type member) { \
    MediaControlMessage message;                                \
    *message.mutable_##accessor() = std::move(member);          \
    return message;                                             \
  }

VELM_MEDIA_MEMBER(MediaCapabilities, mediacapabilities)
VELM_MEDIA_MEMBER(VideoStreamConfig, videostreamconfig)
VELM_MEDIA_MEMBER(KeyframeRequest, keyframerequest)
VELM_MEDIA_MEMBER(ReferenceInvalidation, referenceinvalidation)
VELM_MEDIA_MEMBER(AudioStreamConfig, audiostreamconfig)
VELM_MEDIA_MEMBER(AudioControl, audiocontrol)
VELM_MEDIA_MEMBER(FrameTimingReport, frametimingreport)
VELM_MEDIA_MEMBER(ReceiverReport, receiverreport)
VELM_MEDIA_MEMBER(SenderReport, senderreport)

#undef VELM_MEDIA_MEMBER

VideoStreamConfig make_video_stream_config(uint32_t stream_id, uint8_t epoch, uint32_t width,
                                           uint32_t height, uint32_t fps,
                                           std::string implementation_name) {
  constexpr uint32_t kBitDepth = 8;
  VideoStreamConfig config;
  config.set_stream_id(stream_id);
  config.set_epoch(epoch);
  config.set_codec(VideoCodec::H264);
  config.set_chroma(ChromaFormat::Yuv420);
  config.set_bit_depth(kBitDepth);
  config.set_width(width);
  config.set_height(height);
  config.set_fps(fps);
  config.set_color_space(ColorSpace::Bt709);
  config.set_full_range(false);
  config.set_implementation_name(std::move(implementation_name));
  return config;
}

KeyframeRequest make_keyframe_request(const VideoStreamConfig& config,
                                      KeyframeReason::Value reason) {
  KeyframeRequest request;
  request.set_stream_id(config.stream_id());
  request.set_reason(reason);
  return request;
}

DisplayRect remote_display_rect(const DisplayList& displays, const VideoStreamConfig& config) {
  for (const DisplayInfo& display : displays.displays()) {
    if (display.display_id() == config.stream_id()) {
      return {display.x(), display.y(), display.width(), display.height()};
    }
  }
  return {0, 0, config.width(), config.height()};
}

}  // namespace velm::proto
