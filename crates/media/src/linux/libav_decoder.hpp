// The Linux H.264 decoder: libavcodec's h264 decoder with low delay and slice threads (frame
// threads would hold back 7-15 frames). Each decoded picture keeps its own AVFrame reference.
#pragma once

#include <memory>

#include "linux/av_handles.hpp"
#include "velm/media/h264_decoder.hpp"

namespace velm::media::linux_platform {

// Slice threads of the decoder: the host encodes one slice per encoder thread (6), so each
// slice gets a thread of its own.
inline constexpr int kDecoderThreads = 6;
// Pictures taken out per decode call at most; the newest is kept.
inline constexpr int kMaxPicturesPerDecode = 4;

class LibavH264Decoder final : public H264Decoder {
 public:
  // Errors name the failed call ("avcodec_open2: ...").
  static MediaResult<std::unique_ptr<LibavH264Decoder>> create(int threads = kDecoderThreads);

  // A damaged frame (an error from libav, or a picture it had to conceal) is an error
  // "decoding a frame: ..."; the next keyframe decodes again.
  MediaResult<std::optional<DecodedFrame>> decode(std::span<const uint8_t> bytes,
                                                  bool keyframe) override;

  // The open context, for reading back what the stream signalled.
  const AVCodecContext& context() const { return *context_; }

 private:
  LibavH264Decoder(AvCodecContextPtr context, AvPacketPtr packet)
      : context_(std::move(context)), packet_(std::move(packet)) {}

  AvCodecContextPtr context_;
  AvPacketPtr packet_;
};

// The platform's decoder factory.
MediaResult<std::unique_ptr<H264Decoder>> make_ffmpeg_decoder();

}  // namespace velm::media::linux_platform
