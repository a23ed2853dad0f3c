#include "velm/proto/frame_codec.hpp"

#include "leb128.hpp"

namespace velm::proto {

std::string FrameError::message() const {
  if (const auto* too_large = get_if<TooLarge>()) {
    return "frame of " + std::to_string(too_large->len) + " bytes exceeds the " +
           std::to_string(too_large->max) + "-byte limit";
  }
  if (get_if<MalformedLength>()) return "malformed frame length prefix";
  return "invalid frame body: " + std::get<Decode>(value_).error.message();
}

std::string FrameError::debug_text() const {
  if (const auto* too_large = get_if<TooLarge>()) {
    return "TooLarge { len: " + std::to_string(too_large->len) +
           ", max: " + std::to_string(too_large->max) + " }";
  }
  if (get_if<MalformedLength>()) return "MalformedLength";
  const Decode& decode = std::get<Decode>(value_);
  return "Decode { frame_size: " + std::to_string(decode.frame_size) +
         ", error: " + decode.error.message() + " }";
}

velm::expected<std::optional<FramePrefix>, FrameError> decode_frame_prefix(
    std::span<const uint8_t> buffer) {
  constexpr size_t kMaxPrefixLen = 10;
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxPrefixLen; ++i) {
    if (i == buffer.size()) return std::optional<FramePrefix>();
    const uint8_t byte = buffer[i];
    if (i == kMaxPrefixLen - 1) {
      // Nine groups hold 63 bits; the tenth byte may only add bit 63.
      if (byte > 0x01) return velm::unexpected(FrameError(FrameError::MalformedLength{}));
      value |= static_cast<uint64_t>(byte) << 63;
      return std::optional<FramePrefix>(FramePrefix{value, kMaxPrefixLen});
    }
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) return std::optional<FramePrefix>(FramePrefix{value, i + 1});
  }
  return std::optional<FramePrefix>();  // not reached: the tenth byte always returns
}

velm::expected<std::optional<FrameSlice>, FrameError> split_frame(std::span<const uint8_t> buffer,
                                                                  uint64_t max_frame_len) {
  auto prefix = decode_frame_prefix(buffer);
  if (!prefix) return velm::unexpected(std::move(prefix.error()));
  if (!*prefix) return std::optional<FrameSlice>();
  const auto [body_len, prefix_len] = **prefix;
  if (body_len > max_frame_len) {
    return velm::unexpected(FrameError(FrameError::TooLarge{body_len, max_frame_len}));
  }
  // Compared as remaining bytes so that a huge declared length cannot overflow a sum.
  if (body_len > buffer.size() - prefix_len) return std::optional<FrameSlice>();
  const auto body = buffer.subspan(prefix_len, static_cast<size_t>(body_len));
  return std::optional<FrameSlice>(FrameSlice{body, prefix_len + body.size()});
}

velm::expected<void, FrameError> encode_frame(const google::protobuf::Message& message,
                                              uint64_t max_frame_len, std::vector<uint8_t>& out) {
  // Sizing walks the whole message; the sizes it caches let the body be written without a
  // second walk.
  const size_t body_len = message.ByteSizeLong();
  if (body_len > max_frame_len) {
    return velm::unexpected(FrameError(FrameError::TooLarge{body_len, max_frame_len}));
  }
  out.reserve(out.size() + detail::leb128_size(body_len) + body_len);
  detail::append_leb128(body_len, out);
  const size_t body_offset = out.size();
  out.resize(body_offset + body_len);
  message.SerializeWithCachedSizesToArray(out.data() + body_offset);
  return {};
}

}  // namespace velm::proto
