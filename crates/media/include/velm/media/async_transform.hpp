// Seam: the encoder's encoding half, modelled on an asynchronous encoder transform. The
// transform asks for input and announces output through events; one thread (the encoder's
// output thread) waits for them and drains output while the host media thread feeds input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velm/media/frame_converter.hpp"
#include "velm/media/media_error.hpp"

namespace velm::media {

enum class TransformEvent : uint8_t {
  InputWanted,  // the transform can take one more input
  OutputReady,  // `take_output` may now give a frame
  Ended,        // shut down (or broken): no event will ever follow
};

// What `take_output` produced besides the bytes.
struct TransformOutput {
  bool keyframe = false;  // a clean point: decodable without any earlier frame
};

// Safe to use from two threads at once as said per member: one feeding thread, one reader.
class AsyncTransform {
 public:
  virtual ~AsyncTransform() = default;

  // The encoder's own name for the stream configuration; may be empty. Any thread.
  virtual std::string name() const = 0;

  // Starts streaming once the transform is configured; input requests come only after it.
  // Failure: "starting the encoder".
  virtual MediaResult<void> begin_streaming() = 0;

  // Blocks until the transform raises its next event. After `shutdown` (also one made while
  // this call waits) and after a failure of the transform's own event source, gives Ended on
  // this and every later call. One reader thread only.
  virtual TransformEvent wait_event() = 0;

  // Feeds one converted slot, after an InputWanted not yet answered. `sample_time` and
  // `duration` are in 100-nanosecond units. The transform may read the slot while the frame
  // is inside it, never after `shutdown`. Failure: "submitting a frame"; the slot is then
  // not held. Feeding thread only.
  virtual MediaResult<void> submit_input(EncoderInputSlot& slot, uint64_t sample_time,
                                         uint64_t duration) = 0;

  // After an OutputReady: replaces the content of `bytes` with one encoded frame (its
  // capacity may be kept) and gives its keyframe flag; none when the transform needs more
  // input first and produced nothing. An error means the transform cannot deliver output any
  // more. Reader thread only.
  virtual MediaResult<std::optional<TransformOutput>> take_output(std::vector<uint8_t>& bytes) = 0;

  // Changes the target bit rate from the next frame on. False when this transform cannot
  // change its rate while running (the caller keeps the old value); a value the transform
  // refuses is logged by it and still counts as set. Feeding thread only.
  virtual bool set_bitrate(uint32_t bitrate) = 0;

  // Makes the next encoded frame a keyframe; does nothing when the transform cannot.
  // Feeding thread only.
  virtual void force_keyframe() = 0;

  // Stops the transform for good; a reader waiting in `wait_event` wakes and sees Ended.
  // Any thread, any number of times; failures are ignored.
  virtual void shutdown() = 0;
};

}  // namespace velm::media
