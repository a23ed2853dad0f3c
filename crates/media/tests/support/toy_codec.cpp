#include "support/toy_codec.hpp"

#include <algorithm>

namespace velm::media::testing {
namespace {

constexpr uint8_t kMagic[4] = {'T', 'O', 'Y', '1'};

void put_u64(std::vector<uint8_t>& out, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t get_u64(std::span<const uint8_t> in, size_t at) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= uint64_t{in[at + i]} << (8 * i);
  return value;
}

// Depends on the frame and the position, so a fragment put at the wrong offset is caught.
uint8_t pattern_byte(uint64_t frame_index, size_t position) {
  return static_cast<uint8_t>((frame_index * 131 + position * 7 + (position >> 8)) & 0xFF);
}

}  // namespace

std::vector<uint8_t> encode_toy_frame(const ToyFrame& frame, size_t size) {
  std::vector<uint8_t> out(std::max(size, kToyHeaderSize));
  std::copy(std::begin(kMagic), std::end(kMagic), out.begin());
  out[4] = frame.keyframe ? 1 : 0;
  put_u64(out, 5, frame.frame_index);
  put_u64(out, 13, frame.reference);
  put_u64(out, 21, frame.image_checksum);
  for (size_t i = kToyHeaderSize; i < out.size(); ++i) out[i] = pattern_byte(frame.frame_index, i);
  return out;
}

ToyDecodeResult decode_toy_frame(std::span<const uint8_t> bytes) {
  if (bytes.size() < kToyHeaderSize) return {std::nullopt, "toy frame too short"};
  if (!std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
    return {std::nullopt, "not a toy frame"};
  }
  if (bytes[4] > 1) return {std::nullopt, "bad toy frame flags"};
  ToyFrame frame;
  frame.keyframe = bytes[4] == 1;
  frame.frame_index = get_u64(bytes, 5);
  frame.reference = get_u64(bytes, 13);
  frame.image_checksum = get_u64(bytes, 21);
  for (size_t i = kToyHeaderSize; i < bytes.size(); ++i) {
    if (bytes[i] != pattern_byte(frame.frame_index, i)) {
      return {std::nullopt, "toy frame padding corrupt at byte " + std::to_string(i)};
    }
  }
  return {frame, {}};
}

}  // namespace velm::media::testing
