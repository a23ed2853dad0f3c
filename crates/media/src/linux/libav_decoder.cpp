#include "linux/libav_decoder.hpp"

#include <cstring>

#include "linux/av_picture.hpp"

namespace velm::media::linux_platform {
namespace {

constexpr const char* kCreating = "creating the decoder";
constexpr const char* kDecoding = "decoding a frame";

}  // namespace

MediaResult<std::unique_ptr<LibavH264Decoder>> LibavH264Decoder::create(int threads) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return velm::unexpected(unavailable("H.264 decoder in libavcodec"));
  AvCodecContextPtr context(avcodec_alloc_context3(codec));
  AvPacketPtr packet(av_packet_alloc());
  if (!context || !packet) {
    return velm::unexpected(av_failure(kCreating, "avcodec_alloc_context3", AVERROR(ENOMEM)));
  }
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context->thread_type = FF_THREAD_SLICE;
  context->thread_count = threads;
  // Report damage instead of concealing it, so the viewer asks for a keyframe.
  context->err_recognition = AV_EF_EXPLODE;
  if (int code = avcodec_open2(context.get(), codec, nullptr); code < 0) {
    return velm::unexpected(av_failure(kCreating, "avcodec_open2", code));
  }
  return std::unique_ptr<LibavH264Decoder>(
      new LibavH264Decoder(std::move(context), std::move(packet)));
}

MediaResult<std::optional<DecodedFrame>> LibavH264Decoder::decode(std::span<const uint8_t> bytes,
                                                                  bool keyframe) {
  if (bytes.empty()) return velm::unexpected(platform_failure(kDecoding, "an empty frame"));
  // av_new_packet pads the copy as the bitstream reader needs.
  av_packet_unref(packet_.get());
  if (int code = av_new_packet(packet_.get(), static_cast<int>(bytes.size())); code < 0) {
    return velm::unexpected(av_failure(kDecoding, "av_new_packet", code));
  }
  std::memcpy(packet_->data, bytes.data(), bytes.size());
  if (keyframe) packet_->flags |= AV_PKT_FLAG_KEY;
  const int sent = avcodec_send_packet(context_.get(), packet_.get());
  av_packet_unref(packet_.get());
  if (sent < 0) return velm::unexpected(av_failure(kDecoding, "avcodec_send_packet", sent));

  AvFramePtr newest;
  bool damaged = false;
  for (int taken = 0; taken < kMaxPicturesPerDecode; ++taken) {
    AvFramePtr frame(av_frame_alloc());
    if (!frame) return velm::unexpected(av_failure(kDecoding, "av_frame_alloc", AVERROR(ENOMEM)));
    const int code = avcodec_receive_frame(context_.get(), frame.get());
    if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) break;
    if (code < 0) return velm::unexpected(av_failure(kDecoding, "avcodec_receive_frame", code));
    damaged = frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0;
    // The older picture's reference goes back to the pool; the newest keeps its own.
    newest = std::move(frame);
  }
  if (!newest) return std::optional<DecodedFrame>();
  if (damaged) return velm::unexpected(platform_failure(kDecoding, "the picture is damaged"));
  DecodedFrame decoded;
  decoded.width = static_cast<uint32_t>(newest->width);
  decoded.height = static_cast<uint32_t>(newest->height);
  decoded.picture = std::make_unique<AvPicture>(std::move(newest));
  return std::optional<DecodedFrame>(std::move(decoded));
}

MediaResult<std::unique_ptr<H264Decoder>> make_ffmpeg_decoder() {
  auto decoder = LibavH264Decoder::create();
  if (!decoder) return velm::unexpected(std::move(decoder.error()));
  return std::unique_ptr<H264Decoder>(std::move(*decoder));
}

}  // namespace velm::media::linux_platform
