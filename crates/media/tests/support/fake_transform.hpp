// FakeTransform: an asynchronous encoder transform with a worker thread of its own that
// raises input requests and outputs like a hardware encoder, and encodes the toy codec: each
// output names its input frame, the frame it references and the checksum of the image, padded
// so that keyframes are large and deltas small. Knobs swallow frames, fail an input or an
// output, delay outputs, hold events back, and raise events nobody asked for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velm/media/async_transform.hpp"
#include "velm/media/frame_converter.hpp"

namespace velm::media::testing {

// The input slot of the fakes: what the fake converter saw of the captured image.
class FakeInputSlot final : public EncoderInputSlot {
 public:
  FakeInputSlot(uint32_t width, uint32_t height) : width(width), height(height) {}
  uint32_t width;
  uint32_t height;
  bool filled = false;  // converted at least once
  uint64_t frame_counter = 0;
  uint64_t checksum = 0;
};

struct FakeTransformOptions {
  std::string name = "fake h264";
  size_t keyframe_size = 8192;  // toy frames are padded to these sizes
  size_t delta_size = 512;
  uint32_t input_requests_at_start = 1;       // raised by begin_streaming
  std::chrono::microseconds output_delay{0};  // real time from an input to its output
  uint32_t swallow_first = 0;                 // the first frames are consumed without output
  std::optional<MediaError> begin_streaming_failure;
  bool bitrate_supported = true;
  bool flag_keyframes = true;  // false: no output is marked as a clean point
};

// One input the transform took.
struct FakeTransformInput {
  const EncoderInputSlot* slot = nullptr;
  uint64_t sample_time = 0;
  uint64_t duration = 0;
  uint64_t checksum = 0;
  bool forced_keyframe = false;
};

// Thread-safe. Inputs are encoded in order; each one is answered by its output (unless
// swallowed) and then by a new input request. A submission without an unanswered input
// request fails, as a real transform refuses it.
class FakeTransform final : public AsyncTransform {
 public:
  explicit FakeTransform(FakeTransformOptions options = {});
  ~FakeTransform() override;

  std::string name() const override;
  MediaResult<void> begin_streaming() override;
  TransformEvent wait_event() override;
  MediaResult<void> submit_input(EncoderInputSlot& slot, uint64_t sample_time,
                                 uint64_t duration) override;
  MediaResult<std::optional<TransformOutput>> take_output(std::vector<uint8_t>& bytes) override;
  bool set_bitrate(uint32_t bitrate) override;
  void force_keyframe() override;
  void shutdown() override;

  // Knobs; any thread.
  void swallow_next_frames(uint32_t count);  // consumed without output
  void fail_next_input(MediaError error);    // the next submit_input fails
  void fail_next_output(MediaError error);   // the next take_output fails
  void set_output_delay(std::chrono::microseconds delay);
  void request_input();             // one more InputWanted
  void emit_output(bool keyframe);  // an output no input asked for
  void emit_need_more_input();      // an OutputReady that yields nothing
  void hold_events(bool held);      // while held, wait_event gives nothing (events queue up)

  // What happened.
  std::vector<FakeTransformInput> inputs() const;
  std::vector<uint32_t> bitrates() const;  // every set_bitrate call's value
  uint32_t keyframe_requests() const;
  bool streaming() const;
  bool is_shut_down() const;
  uint32_t ended_reads() const;            // wait_event calls that gave Ended
  std::string reader_thread_name() const;  // of the last thread in wait_event
  // Waits at most `timeout` until a reader waits in wait_event with no event it may take.
  bool wait_for_idle_reader(std::chrono::milliseconds timeout) const;

 private:
  struct Work {
    uint64_t input_index = 0;
    uint64_t checksum = 0;
    bool forced_keyframe = false;
  };
  struct Output {
    bool need_more_input = false;
    bool keyframe = false;
    std::vector<uint8_t> bytes;
  };

  void run_worker();
  void raise_locked(TransformEvent event);

  const FakeTransformOptions options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // All guarded by mutex_.
  std::deque<TransformEvent> events_;
  std::deque<Output> outputs_;
  std::deque<Work> work_;
  std::vector<FakeTransformInput> inputs_;
  std::vector<uint32_t> bitrates_;
  std::optional<MediaError> fail_input_;
  std::optional<MediaError> fail_output_;
  std::optional<uint64_t> last_output_index_;
  std::chrono::microseconds output_delay_;
  std::string reader_thread_name_;
  uint64_t unsolicited_outputs_ = 0;
  uint32_t swallow_;
  uint32_t unanswered_requests_ = 0;
  uint32_t keyframe_requests_ = 0;
  uint32_t readers_waiting_ = 0;
  uint32_t ended_reads_ = 0;
  bool keyframe_pending_ = false;
  bool streaming_ = false;
  bool shut_down_ = false;
  bool held_ = false;

  std::thread worker_;  // last: it uses everything above
};

}  // namespace velm::media::testing
