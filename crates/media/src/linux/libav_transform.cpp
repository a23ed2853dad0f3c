#include "linux/libav_transform.hpp"

#include "linux/swscale_converter.hpp"

#include <string>
#include <utility>

extern "C" {
#include <libavutil/hwcontext.h>
}

#include "velm/media/media_log.hpp"

namespace velm::media::linux_platform {
namespace {

constexpr std::string_view kLogTarget = "velm_media::linux::encoder";
constexpr const char* kSubmitting = "submitting a frame";
constexpr const char* kEncoding = "encoding a frame";

}  // namespace

LibavTransform::LibavTransform(AvCodecContextPtr context, AvBufferRefPtr hw_frames,
                               LibavRateControl rate)
    : context_(std::move(context)),
      hw_frames_(std::move(hw_frames)),
      rate_(rate),
      name_(context_ && context_->codec ? context_->codec->name : ""),
      packet_(av_packet_alloc()) {}

LibavTransform::~LibavTransform() { shutdown(); }

std::string LibavTransform::name() const { return name_; }

MediaResult<void> LibavTransform::begin_streaming() {
  std::lock_guard lock(mutex_);
  if (ended_) return velm::unexpected(platform_failure("starting the encoder", "shut down"));
  if (!packet_) {
    return velm::unexpected(av_failure("starting the encoder", "av_packet_alloc", AVERROR(ENOMEM)));
  }
  if (streaming_) return {};
  streaming_ = true;
  worker_ = std::thread([this] { run(); });
  events_.push_back(TransformEvent::InputWanted);
  changed_.notify_all();
  return {};
}

TransformEvent LibavTransform::wait_event() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ended_ || !events_.empty(); });
  if (ended_) return TransformEvent::Ended;
  const TransformEvent event = events_.front();
  events_.pop_front();
  return event;
}

MediaResult<void> LibavTransform::submit_input(EncoderInputSlot& slot, uint64_t sample_time,
                                               uint64_t duration) {
  (void)sample_time;
  (void)duration;
  auto* input = dynamic_cast<AvInputSlot*>(&slot);
  if (input == nullptr) {
    return velm::unexpected(platform_failure(kSubmitting, "a slot of another backend"));
  }
  // The encoder reads the whole picture at its own size: a smaller slot would be read past.
  const AVFrame& picture = input->frame();
  const AVPixelFormat wanted = hw_frames_ ? AV_PIX_FMT_NV12 : context_->pix_fmt;
  if (picture.width != context_->width || picture.height != context_->height ||
      picture.format != wanted) {
    return velm::unexpected(platform_failure(
        kSubmitting, "a slot of " + std::to_string(picture.width) + "x" +
                         std::to_string(picture.height) + " for an encoder of " +
                         std::to_string(context_->width) + "x" + std::to_string(context_->height)));
  }
  AvFramePtr frame(av_frame_alloc());
  if (!frame) return velm::unexpected(av_failure(kSubmitting, "av_frame_alloc", AVERROR(ENOMEM)));
  if (int code = av_frame_ref(frame.get(), &input->frame()); code < 0) {
    return velm::unexpected(av_failure(kSubmitting, "av_frame_ref", code));
  }
  std::lock_guard lock(mutex_);
  if (ended_) return velm::unexpected(platform_failure(kSubmitting, "the encoder is shut down"));
  if (!streaming_) return velm::unexpected(platform_failure(kSubmitting, "not streaming"));
  if (input_pending_) {
    return velm::unexpected(platform_failure(kSubmitting, "the previous frame is still inside"));
  }
  input_ = std::move(frame);
  input_pending_ = true;
  changed_.notify_all();
  return {};
}

MediaResult<std::optional<TransformOutput>> LibavTransform::take_output(
    std::vector<uint8_t>& bytes) {
  std::lock_guard lock(mutex_);
  if (packets_.empty()) return std::optional<TransformOutput>();
  Packet packet = std::move(packets_.front());
  packets_.pop_front();
  bytes.assign(packet.bytes.begin(), packet.bytes.end());
  return std::optional<TransformOutput>(TransformOutput{packet.keyframe});
}

bool LibavTransform::set_bitrate(uint32_t bitrate) {
  if (!rate_.changeable) return false;
  std::lock_guard lock(mutex_);
  bitrate_ = bitrate;
  return true;
}

void LibavTransform::force_keyframe() {
  std::lock_guard lock(mutex_);
  keyframe_requested_ = true;
}

void LibavTransform::shutdown() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  std::lock_guard join(join_mutex_);
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void LibavTransform::run() {
  for (;;) {
    AvFramePtr frame;
    bool keyframe = false;
    std::optional<uint32_t> bitrate;
    int64_t pts = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return ended_ || input_pending_; });
      if (ended_) return;
      frame = std::move(input_);
      input_pending_ = false;
      keyframe = std::exchange(keyframe_requested_, false);
      bitrate = std::exchange(bitrate_, std::nullopt);
      pts = next_pts_++;
    }
    frame->pts = pts;
    // FFmpeg 5.1 has no key flag on frames: an I picture type with the encoder's forced-idr
    // option makes it an IDR frame.
    frame->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    auto encoded = encode(*frame, bitrate);
    frame.reset();  // the slot is free again once the encoder has copied or uploaded it
    std::lock_guard lock(mutex_);
    if (!encoded) {
      media_log(MediaLogLevel::Warn, kLogTarget, "encoder failed",
                {{"encoder", name_}, {"error", encoded.error().message()}});
      ended_ = true;
      changed_.notify_all();
      return;
    }
    if (ended_) return;
    events_.push_back(TransformEvent::InputWanted);
    changed_.notify_all();
  }
}

MediaResult<void> LibavTransform::encode(AVFrame& frame, std::optional<uint32_t> bitrate) {
  AVCodecContext* context = context_.get();
  if (bitrate) {
    // libx264 reconfigures itself before the next frame when these differ from its own.
    const int64_t fps = rate_.fps == 0 ? 1 : rate_.fps;
    context->bit_rate = *bitrate;
    context->rc_max_rate = *bitrate;
    context->rc_buffer_size = static_cast<int>(int64_t{*bitrate} * rate_.vbv_frame_intervals / fps);
  }
  AVFrame* send = &frame;
  AvFramePtr uploaded;
  if (hw_frames_) {
    uploaded.reset(av_frame_alloc());
    if (!uploaded)
      return velm::unexpected(av_failure(kEncoding, "av_frame_alloc", AVERROR(ENOMEM)));
    if (int code = av_hwframe_get_buffer(hw_frames_.get(), uploaded.get(), 0); code < 0) {
      return velm::unexpected(av_failure(kEncoding, "av_hwframe_get_buffer", code));
    }
    if (int code = av_hwframe_transfer_data(uploaded.get(), &frame, 0); code < 0) {
      return velm::unexpected(av_failure(kEncoding, "av_hwframe_transfer_data", code));
    }
    uploaded->pts = frame.pts;
    uploaded->pict_type = frame.pict_type;
    send = uploaded.get();
  }
  if (int code = avcodec_send_frame(context, send); code < 0) {
    return velm::unexpected(av_failure(kEncoding, "avcodec_send_frame", code));
  }
  for (;;) {
    const int code = avcodec_receive_packet(context, packet_.get());
    if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) return {};
    if (code < 0) return velm::unexpected(av_failure(kEncoding, "avcodec_receive_packet", code));
    Packet packet{std::vector<uint8_t>(packet_->data, packet_->data + packet_->size),
                  (packet_->flags & AV_PKT_FLAG_KEY) != 0};
    av_packet_unref(packet_.get());
    std::lock_guard lock(mutex_);
    packets_.push_back(std::move(packet));
    events_.push_back(TransformEvent::OutputReady);
    changed_.notify_all();
  }
}

}  // namespace velm::media::linux_platform
