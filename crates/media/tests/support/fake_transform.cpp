#include "support/fake_transform.hpp"

#include <pthread.h>

#include <utility>

#include "support/toy_codec.hpp"

namespace velm::media::testing {
namespace {

// Outputs that no input asked for count from here, far from any real input index.
constexpr uint64_t kUnsolicitedBase = uint64_t{1} << 63;

MediaError input_failure(std::string why) {
  return platform_failure("submitting a frame", std::move(why));
}

}  // namespace

FakeTransform::FakeTransform(FakeTransformOptions options)
    : options_(std::move(options)),
      output_delay_(options_.output_delay),
      swallow_(options_.swallow_first),
      worker_([this] { run_worker(); }) {}

FakeTransform::~FakeTransform() {
  shutdown();
  worker_.join();
}

std::string FakeTransform::name() const { return options_.name; }

MediaResult<void> FakeTransform::begin_streaming() {
  std::lock_guard lock(mutex_);
  if (options_.begin_streaming_failure) {
    return velm::unexpected(*options_.begin_streaming_failure);
  }
  if (shut_down_) return velm::unexpected(platform_failure("starting the encoder", "shut down"));
  if (streaming_) return {};
  streaming_ = true;
  for (uint32_t i = 0; i < options_.input_requests_at_start; ++i) {
    raise_locked(TransformEvent::InputWanted);
  }
  return {};
}

TransformEvent FakeTransform::wait_event() {
  std::unique_lock lock(mutex_);
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  reader_thread_name_ = name;
  ++readers_waiting_;
  changed_.notify_all();  // for wait_for_idle_reader
  changed_.wait(lock, [&] { return shut_down_ || (!held_ && !events_.empty()); });
  --readers_waiting_;
  if (shut_down_) {
    ++ended_reads_;
    changed_.notify_all();
    return TransformEvent::Ended;
  }
  const TransformEvent event = events_.front();
  events_.pop_front();
  return event;
}

MediaResult<void> FakeTransform::submit_input(EncoderInputSlot& slot, uint64_t sample_time,
                                              uint64_t duration) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return velm::unexpected(input_failure("the encoder is shut down"));
  if (!streaming_) return velm::unexpected(input_failure("the encoder is not streaming"));
  if (fail_input_) {
    MediaError error = std::move(*fail_input_);
    fail_input_.reset();
    return velm::unexpected(std::move(error));
  }
  if (unanswered_requests_ == 0) return velm::unexpected(input_failure("no input was requested"));
  const auto* fake = dynamic_cast<const FakeInputSlot*>(&slot);
  if (fake == nullptr || !fake->filled) {
    return velm::unexpected(input_failure("not a converted fake slot"));
  }
  --unanswered_requests_;
  const bool forced = std::exchange(keyframe_pending_, false);
  inputs_.push_back({&slot, sample_time, duration, fake->checksum, forced});
  work_.push_back({inputs_.size() - 1, fake->checksum, forced});
  changed_.notify_all();
  return {};
}

MediaResult<std::optional<TransformOutput>> FakeTransform::take_output(
    std::vector<uint8_t>& bytes) {
  std::lock_guard lock(mutex_);
  if (fail_output_) {
    MediaError error = std::move(*fail_output_);
    fail_output_.reset();
    return velm::unexpected(std::move(error));
  }
  if (outputs_.empty()) return std::optional<TransformOutput>();
  Output output = std::move(outputs_.front());
  outputs_.pop_front();
  if (output.need_more_input) return std::optional<TransformOutput>();
  bytes.assign(output.bytes.begin(), output.bytes.end());
  return std::optional<TransformOutput>(
      TransformOutput{output.keyframe && options_.flag_keyframes});
}

bool FakeTransform::set_bitrate(uint32_t bitrate) {
  std::lock_guard lock(mutex_);
  bitrates_.push_back(bitrate);
  return options_.bitrate_supported;
}

void FakeTransform::force_keyframe() {
  std::lock_guard lock(mutex_);
  ++keyframe_requests_;
  keyframe_pending_ = true;
}

void FakeTransform::shutdown() {
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
  }
  changed_.notify_all();
}

void FakeTransform::swallow_next_frames(uint32_t count) {
  std::lock_guard lock(mutex_);
  swallow_ += count;
}

void FakeTransform::fail_next_input(MediaError error) {
  std::lock_guard lock(mutex_);
  fail_input_ = std::move(error);
}

void FakeTransform::fail_next_output(MediaError error) {
  std::lock_guard lock(mutex_);
  fail_output_ = std::move(error);
}

void FakeTransform::set_output_delay(std::chrono::microseconds delay) {
  std::lock_guard lock(mutex_);
  output_delay_ = delay;
}

void FakeTransform::request_input() {
  std::lock_guard lock(mutex_);
  raise_locked(TransformEvent::InputWanted);
}

void FakeTransform::emit_output(bool keyframe) {
  std::lock_guard lock(mutex_);
  ToyFrame frame;
  frame.frame_index = kUnsolicitedBase + unsolicited_outputs_++;
  frame.keyframe = keyframe;
  if (!keyframe && last_output_index_) frame.reference = *last_output_index_;
  const size_t size = keyframe ? options_.keyframe_size : options_.delta_size;
  outputs_.push_back({false, keyframe, encode_toy_frame(frame, size)});
  raise_locked(TransformEvent::OutputReady);
}

void FakeTransform::emit_need_more_input() {
  std::lock_guard lock(mutex_);
  outputs_.push_back({true, false, {}});
  raise_locked(TransformEvent::OutputReady);
}

void FakeTransform::hold_events(bool held) {
  {
    std::lock_guard lock(mutex_);
    held_ = held;
  }
  changed_.notify_all();
}

std::vector<FakeTransformInput> FakeTransform::inputs() const {
  std::lock_guard lock(mutex_);
  return inputs_;
}

std::vector<uint32_t> FakeTransform::bitrates() const {
  std::lock_guard lock(mutex_);
  return bitrates_;
}

uint32_t FakeTransform::keyframe_requests() const {
  std::lock_guard lock(mutex_);
  return keyframe_requests_;
}

bool FakeTransform::streaming() const {
  std::lock_guard lock(mutex_);
  return streaming_;
}

bool FakeTransform::is_shut_down() const {
  std::lock_guard lock(mutex_);
  return shut_down_;
}

uint32_t FakeTransform::ended_reads() const {
  std::lock_guard lock(mutex_);
  return ended_reads_;
}

std::string FakeTransform::reader_thread_name() const {
  std::lock_guard lock(mutex_);
  return reader_thread_name_;
}

bool FakeTransform::wait_for_idle_reader(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return readers_waiting_ > 0 && (held_ || events_.empty()) && work_.empty();
  });
}

void FakeTransform::raise_locked(TransformEvent event) {
  if (event == TransformEvent::InputWanted) ++unanswered_requests_;
  events_.push_back(event);
  changed_.notify_all();
}

void FakeTransform::run_worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return shut_down_ || !work_.empty(); });
    if (shut_down_) return;
    const Work work = work_.front();
    // Left in the queue while delayed, so that an idle reader is not reported meanwhile.
    if (output_delay_.count() > 0 &&
        changed_.wait_for(lock, output_delay_, [&] { return shut_down_; })) {
      return;
    }
    work_.pop_front();
    if (swallow_ > 0) {
      --swallow_;
      raise_locked(TransformEvent::InputWanted);
      continue;
    }
    const bool keyframe = work.forced_keyframe || !last_output_index_;
    ToyFrame frame;
    frame.frame_index = work.input_index;
    frame.reference = keyframe ? ToyFrame::kNoReference : *last_output_index_;
    frame.image_checksum = work.checksum;
    frame.keyframe = keyframe;
    last_output_index_ = work.input_index;
    const size_t size = keyframe ? options_.keyframe_size : options_.delta_size;
    outputs_.push_back({false, keyframe, encode_toy_frame(frame, size)});
    raise_locked(TransformEvent::OutputReady);
    raise_locked(TransformEvent::InputWanted);
  }
}

}  // namespace velm::media::testing
