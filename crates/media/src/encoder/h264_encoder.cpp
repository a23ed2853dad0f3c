#include "velm/media/encoder/h264_encoder.hpp"

#include <pthread.h>

#include <array>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "encoder/encoder_log.hpp"
#include "velm/media/encoder/encoder_output_thread.hpp"
#include "velm/media/media_log.hpp"

namespace velm::media {

struct H264Encoder::State {
  std::shared_ptr<AsyncTransform> transform;  // shared with the output thread
  std::unique_ptr<FrameConverter> converter;
  std::array<std::unique_ptr<EncoderInputSlot>, kSlotCount> slots;
  size_t next_slot = 0;
  std::shared_ptr<EncoderSignals> signals;
  std::optional<EncodedFrameReceiver> output;
  std::string name;
  EncoderSettings settings;
  uint32_t keyframe_resubmissions = 0;
  uint64_t frame_index = 0;
  MediaClock* clock = nullptr;
  std::chrono::milliseconds in_flight_expiry{0};
  bool shut_down = false;
};

namespace {

// Shuts the transform down unless creation got through, so that an output thread already
// waiting for its events ends.
class ShutdownUnlessReleased {
 public:
  explicit ShutdownUnlessReleased(AsyncTransform& transform) : transform_(&transform) {}
  ShutdownUnlessReleased(const ShutdownUnlessReleased&) = delete;
  ShutdownUnlessReleased& operator=(const ShutdownUnlessReleased&) = delete;
  ~ShutdownUnlessReleased() {
    if (transform_ != nullptr) transform_->shutdown();
  }
  void release() { transform_ = nullptr; }

 private:
  AsyncTransform* transform_;
};

MediaResult<void> start_output_thread(EncodedFrameSender sender,
                                      std::shared_ptr<AsyncTransform> transform,
                                      std::shared_ptr<EncoderSignals> signals, MediaClock& clock) {
  try {
    // Nothing joins the thread: it ends when the transform is shut down, and owns what it uses.
    std::thread([sender = std::move(sender), transform = std::move(transform),
                 signals = std::move(signals), &clock]() mutable {
      pthread_setname_np(pthread_self(), kEncoderOutputThreadName);
      run_encoder_output_thread(std::move(sender), std::move(transform), std::move(signals), clock);
    }).detach();
  } catch (const std::system_error& error) {
    return velm::unexpected(unavailable(error.what()));
  }
  return {};
}

}  // namespace

H264Encoder::H264Encoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;

H264Encoder& H264Encoder::operator=(H264Encoder&& other) noexcept {
  if (this != &other) {
    if (state_) shutdown_encoder(*this);
    state_ = std::move(other.state_);
  }
  return *this;
}

H264Encoder::~H264Encoder() {
  if (state_) shutdown_encoder(*this);
}

const std::string& H264Encoder::name() const { return state_->name; }
const EncoderSettings& H264Encoder::settings() const { return state_->settings; }
uint32_t H264Encoder::keyframe_resubmissions() const { return state_->keyframe_resubmissions; }
uint64_t H264Encoder::frame_index() const { return state_->frame_index; }
const std::shared_ptr<EncoderSignals>& H264Encoder::signals() const { return state_->signals; }

MediaResult<H264Encoder> create_h264_encoder(EncoderBackend& backend, const GpuDevice& device,
                                             const CapturedImage& image, uint32_t capture_width,
                                             uint32_t capture_height,
                                             const EncoderSettings& settings,
                                             const EncoderOptions& options) {
  auto state = std::make_unique<H264Encoder::State>();
  state->settings = settings;
  state->keyframe_resubmissions = backend.keyframe_resubmissions();
  state->clock = options.clock != nullptr ? options.clock : &system_media_clock();
  state->in_flight_expiry = options.in_flight_expiry;

  auto transform = backend.create_transform(device, settings);
  if (!transform) return velm::unexpected(std::move(transform.error()));
  if (*transform == nullptr) return velm::unexpected(unavailable("encoder transform"));
  state->transform = std::move(*transform);
  state->name = state->transform->name();

  state->signals = std::make_shared<EncoderSignals>();
  auto [sender, receiver] = make_blocking_channel<EncodedFrame>();
  state->output.emplace(std::move(receiver));
  ShutdownUnlessReleased guard(*state->transform);
  if (auto started =
          start_output_thread(std::move(sender), state->transform, state->signals, *state->clock);
      !started) {
    return velm::unexpected(std::move(started.error()));
  }

  auto converter = backend.create_converter(device, image, capture_width, capture_height, settings);
  if (!converter) return velm::unexpected(std::move(converter.error()));
  if (*converter == nullptr) return velm::unexpected(unavailable("frame converter"));
  state->converter = std::move(*converter);
  for (auto& slot : state->slots) {
    auto created = state->converter->create_slot();
    if (!created) return velm::unexpected(std::move(created.error()));
    if (*created == nullptr) return velm::unexpected(unavailable("encoder input slot"));
    slot = std::move(*created);
  }
  if (auto streaming = state->transform->begin_streaming(); !streaming) {
    return velm::unexpected(std::move(streaming.error()));
  }
  guard.release();

  media_log(MediaLogLevel::Info, kEncoderLogTarget, "hardware encoder ready",
            {{"encoder", state->name},
             {"width", std::to_string(settings.width)},
             {"height", std::to_string(settings.height)},
             {"fps", std::to_string(settings.fps)}});
  return H264Encoder(std::move(state));
}

MediaResult<H264Encoder> create_h264_encoder(EncoderFactory& factory, const GpuDevice& device,
                                             const CapturedImage& image, uint32_t capture_width,
                                             uint32_t capture_height,
                                             const EncoderSettings& settings,
                                             const EncoderOptions& options) {
  auto backend = factory.choose_backend(device);
  if (!backend) return velm::unexpected(std::move(backend.error()));
  return create_h264_encoder(**backend, device, image, capture_width, capture_height, settings,
                             options);
}

std::optional<EncodedFrameReceiver> take_encoder_output(H264Encoder& encoder) {
  auto& output = encoder.state_->output;
  std::optional<EncodedFrameReceiver> taken = std::move(output);
  output.reset();
  return taken;
}

MediaResult<bool> submit_encoder_frame(H264Encoder& encoder, uint64_t capture_us,
                                       std::chrono::nanoseconds wait) {
  H264Encoder::State& state = *encoder.state_;
  EncoderSignals& signals = *state.signals;

  // Without its output thread the encoder gets no credits and delivers nothing: say so
  // instead of refusing every frame from now on.
  const auto output_ended = [&]() -> MediaError {
    if (auto failure = signals.output_failure()) return *failure;
    return unavailable("encoder output");
  };
  if (state.shut_down || signals.output_end() != EncoderOutputEnd::Running) {
    return velm::unexpected(output_ended());
  }

  // A frame that the transform consumed without output would otherwise hold up every later
  // submission for good.
  const uint64_t now = state.clock->now_us();
  const auto expiry_us = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(state.in_flight_expiry).count());
  for (const InFlightEntry& expired : signals.expire_in_flight(now, expiry_us)) {
    media_log(MediaLogLevel::Debug, kEncoderLogTarget, "in-flight frame expired",
              {{"capture_us", std::to_string(expired.capture_us)},
               {"age_us", std::to_string(now - expired.submit_us)}});
  }
  if (!signals.in_flight_empty()) return false;

  switch (signals.take_credit(wait)) {
    case EncoderSignals::CreditWait::Taken:
      break;
    case EncoderSignals::CreditWait::TimedOut:
      return false;
    case EncoderSignals::CreditWait::OutputEnded:
      return velm::unexpected(output_ended());
  }

  EncoderInputSlot& slot = *state.slots[state.next_slot];
  state.next_slot = (state.next_slot + 1) % H264Encoder::kSlotCount;
  if (auto converted = state.converter->convert(slot); !converted) {
    return velm::unexpected(std::move(converted.error()));
  }

  const uint64_t duration = encoder_frame_duration(state.settings.fps);
  signals.push_in_flight({capture_us, state.clock->now_us()});
  if (auto submitted = state.transform->submit_input(slot, state.frame_index * duration, duration);
      !submitted) {
    signals.drop_newest_in_flight();
    return velm::unexpected(std::move(submitted.error()));
  }
  ++state.frame_index;
  return true;
}

void set_encoder_bitrate(H264Encoder& encoder, uint32_t bitrate) {
  if (encoder.state_->transform->set_bitrate(bitrate)) encoder.state_->settings.bitrate = bitrate;
}

void force_keyframe(H264Encoder& encoder) { encoder.state_->transform->force_keyframe(); }

void shutdown_encoder(H264Encoder& encoder) {
  if (!encoder.state_ || encoder.state_->shut_down) return;
  encoder.state_->shut_down = true;
  encoder.state_->transform->shutdown();
}

}  // namespace velm::media
