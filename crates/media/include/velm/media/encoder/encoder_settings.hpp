// What an encoder is created for. Standard library only: the platform layers' encoder
// backends take it.
#pragma once

#include <algorithm>
#include <cstdint>

namespace velm::media {

// Kept by the encoder; `set_encoder_bitrate` updates `bitrate`.
struct EncoderSettings {
  uint32_t width = 0;  // the encoded picture size; the host passes even values
  uint32_t height = 0;
  uint32_t fps = 0;      // frames per second; 0 counts as 1 wherever a rate is derived
  uint32_t bitrate = 0;  // bits per second
  friend bool operator==(const EncoderSettings&, const EncoderSettings&) = default;
};

// One frame's duration in 100-nanosecond units: 10,000,000 / max(fps, 1), rounded down.
constexpr uint64_t encoder_frame_duration(uint32_t fps) {
  return 10'000'000 / uint64_t{std::max<uint32_t>(fps, 1)};
}

}  // namespace velm::media
