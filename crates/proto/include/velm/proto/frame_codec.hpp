// Frames of a message stream, as pure functions over byte buffers: an unsigned LEB128 body
// length, then the body (one Protocol Buffers message). Each stream's owner sets the largest
// body it accepts; the limit never covers the prefix. The stream side (buffers, reads,
// writes) builds on these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <google/protobuf/message.h>

#include "velm/base/expected.hpp"
#include "velm/proto/codec.hpp"
#include "velm/proto/decode_error.hpp"

namespace velm::proto {

// Why a frame was refused. The display texts are fixed by message().
class FrameError {
 public:
  // A body length (declared by a prefix, or encoded) above the stream's limit.
  struct TooLarge {
    uint64_t len;
    uint64_t max;
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  // A prefix that does not fit 64 bits.
  struct MalformedLength {
    friend bool operator==(const MalformedLength&, const MalformedLength&) = default;
  };
  // A complete frame whose body is no valid message. `frame_size` (prefix and body) is what
  // a reader drops to go on with the next frame.
  struct Decode {
    DecodeError error;
    size_t frame_size;
    friend bool operator==(const Decode&, const Decode&) = default;
  };
  using Case = std::variant<TooLarge, MalformedLength, Decode>;

  // Implicit, so that a case converts wherever a FrameError is expected.
  FrameError(Case value) : value_(std::move(value)) {}

  const Case& value() const { return value_; }
  template <class C>
  const C* get_if() const {
    return std::get_if<C>(&value_);
  }

  // "frame of {len} bytes exceeds the {max}-byte limit", "malformed frame length prefix",
  // "invalid frame body: {decode error text}".
  std::string message() const;
  // The case name and its data, for logs and test output: "TooLarge { len: 65537, max:
  // 65536 }", "MalformedLength", "Decode { frame_size: 5, error: <decode error text> }".
  std::string debug_text() const;

  friend bool operator==(const FrameError&, const FrameError&) = default;

 private:
  Case value_;
};

// The length prefix at the front of a buffer.
struct FramePrefix {
  uint64_t body_len;
  size_t prefix_len;  // 1 to 10 bytes
  friend bool operator==(const FramePrefix&, const FramePrefix&) = default;
};

// Reads the prefix at the front of `buffer`: nullopt while it is incomplete (need more
// data); MalformedLength when its tenth byte is above 0x01 (the value would pass 64 bits).
velm::expected<std::optional<FramePrefix>, FrameError> decode_frame_prefix(
    std::span<const uint8_t> buffer);

// One complete frame at the front of a buffer; `body` points into that buffer.
struct FrameSlice {
  std::span<const uint8_t> body;
  size_t frame_size;  // prefix and body: the bytes to remove from the buffer's front
};

// Splits the first frame off `buffer`: nullopt while prefix or body are incomplete; TooLarge
// as soon as the prefix declares more than `max_frame_len`, before any body byte is needed.
velm::expected<std::optional<FrameSlice>, FrameError> split_frame(std::span<const uint8_t> buffer,
                                                                  uint64_t max_frame_len);

// Appends `message` as one frame to `out`. A body longer than `max_frame_len` fails with
// TooLarge{len, max} and appends nothing, so a stream stays aligned on frame boundaries.
velm::expected<void, FrameError> encode_frame(const google::protobuf::Message& message,
                                              uint64_t max_frame_len, std::vector<uint8_t>& out);

template <WireMessage T>
struct DecodedFrame {
  T message;
  size_t frame_size;  // prefix and body
};

// Splits the first frame off `buffer` and decodes its body as a T: nullopt while the frame
// is incomplete; TooLarge/MalformedLength as split_frame; Decode when the body is refused.
template <WireMessage T>
velm::expected<std::optional<DecodedFrame<T>>, FrameError> decode_frame(
    std::span<const uint8_t> buffer, uint64_t max_frame_len) {
  auto slice = split_frame(buffer, max_frame_len);
  if (!slice) return velm::unexpected(std::move(slice.error()));
  if (!*slice) return std::optional<DecodedFrame<T>>();
  auto message = decode<T>((*slice)->body);
  if (!message) {
    return velm::unexpected(
        FrameError(FrameError::Decode{std::move(message.error()), (*slice)->frame_size}));
  }
  return std::optional<DecodedFrame<T>>(DecodedFrame<T>{std::move(*message), (*slice)->frame_size});
}

}  // namespace velm::proto
