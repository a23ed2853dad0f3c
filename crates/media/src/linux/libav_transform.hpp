// The AsyncTransform over a libavcodec encoder: one worker thread per encoder sends each
// submitted frame and drains its packets, and turns that into the seam's events (input wanted
// at the start and after each frame, output ready per packet, ended on shutdown or failure).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "linux/av_handles.hpp"
#include "velm/media/async_transform.hpp"

namespace velm::media::linux_platform {

// How the transform applies a target bit rate to its open codec context.
struct LibavRateControl {
  bool changeable = false;  // the encoder picks up a new rate between frames
  // VBV buffer in frame intervals: bitrate x intervals / fps bits.
  uint32_t vbv_frame_intervals = 4;
  uint32_t fps = 30;
};

class LibavTransform final : public AsyncTransform {
 public:
  // `context` is open. `hw_frames` (may be null) is the pool that submitted software frames are
  // uploaded into first.
  LibavTransform(AvCodecContextPtr context, AvBufferRefPtr hw_frames, LibavRateControl rate);
  ~LibavTransform() override;
  LibavTransform(const LibavTransform&) = delete;
  LibavTransform& operator=(const LibavTransform&) = delete;

  std::string name() const override;
  MediaResult<void> begin_streaming() override;
  TransformEvent wait_event() override;
  // The slot must be an AvInputSlot; the encoder has copied or uploaded it when its next
  // input request comes.
  MediaResult<void> submit_input(EncoderInputSlot& slot, uint64_t sample_time,
                                 uint64_t duration) override;
  MediaResult<std::optional<TransformOutput>> take_output(std::vector<uint8_t>& bytes) override;
  bool set_bitrate(uint32_t bitrate) override;
  void force_keyframe() override;
  void shutdown() override;

 private:
  struct Packet {
    std::vector<uint8_t> bytes;
    bool keyframe = false;
  };

  void run();
  // Worker thread: encodes `frame` and queues its packets; an error ends the transform.
  MediaResult<void> encode(AVFrame& frame, std::optional<uint32_t> bitrate);
  void end(std::optional<MediaError> failure);

  AvCodecContextPtr context_;  // worker thread only once streaming
  AvBufferRefPtr hw_frames_;
  LibavRateControl rate_;
  std::string name_;
  AvPacketPtr packet_;  // worker thread only

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::deque<TransformEvent> events_;
  std::deque<Packet> packets_;
  AvFramePtr input_;  // a reference to the submitted frame, until the worker takes it
  bool input_pending_ = false;
  bool streaming_ = false;
  bool ended_ = false;
  bool keyframe_requested_ = false;
  std::optional<uint32_t> bitrate_;  // a change not yet applied
  int64_t next_pts_ = 0;

  std::mutex join_mutex_;
  std::thread worker_;
};

}  // namespace velm::media::linux_platform
