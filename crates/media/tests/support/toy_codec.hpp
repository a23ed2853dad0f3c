// The toy video codec that FakeTransform encodes and FakeDecoder decodes: each frame names its
// input frame, the frame it references and a checksum of the captured image, and is padded
// with a checkable pattern to a chosen size (keyframes large, deltas small), so a test can
// tell exactly which picture was delivered, on which reference, and whether a byte changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velm::media::testing {

struct ToyFrame {
  static constexpr uint64_t kNoReference = UINT64_MAX;

  uint64_t frame_index = 0;           // the encoder's input frame count, from 0
  uint64_t reference = kNoReference;  // the frame_index this one depends on; none for a keyframe
  uint64_t image_checksum = 0;        // of the captured image that was encoded
  bool keyframe = false;
  friend bool operator==(const ToyFrame&, const ToyFrame&) = default;
};

// The smallest encoded toy frame: magic, flags and the three numbers.
inline constexpr size_t kToyHeaderSize = 4 + 1 + 3 * 8;

// Encodes `frame` padded to max(size, kToyHeaderSize) bytes.
std::vector<uint8_t> encode_toy_frame(const ToyFrame& frame, size_t size);

// The frame in `bytes`, or a text saying what is wrong (bad magic, short, a padding byte that
// is not the pattern's).
struct ToyDecodeResult {
  std::optional<ToyFrame> frame;
  std::string error;
};
ToyDecodeResult decode_toy_frame(std::span<const uint8_t> bytes);

}  // namespace velm::media::testing
