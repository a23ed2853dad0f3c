// One encoded picture as the encoder's output thread hands it to the host's send thread.
#pragma once

#include <cstdint>
#include <vector>

#include "velm/media/blocking_channel.hpp"

namespace velm::media {

struct EncodedFrame {
  std::vector<uint8_t> bytes;  // one output of the transform, exactly as long as its data
  // The capture time submitted with the frame this output belongs to; the time of the
  // output when no submission was waiting for one.
  uint64_t capture_us = 0;
  uint32_t encode_us = 0;  // from submission to output, at most 2^32 - 1
  bool keyframe = false;
  friend bool operator==(const EncodedFrame&, const EncodedFrame&) = default;
};

// Unbounded: the output thread never waits for the send thread.
using EncodedFrameSender = ChannelSender<EncodedFrame>;
using EncodedFrameReceiver = ChannelReceiver<EncodedFrame>;

// Microseconds from `submit_us` to `output_us`: 0 when the output seems earlier, at most
// 4,294,967,295.
constexpr uint32_t capped_encode_us(uint64_t submit_us, uint64_t output_us) {
  if (output_us <= submit_us) return 0;
  const uint64_t elapsed = output_us - submit_us;
  return elapsed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(elapsed);
}

}  // namespace velm::media
