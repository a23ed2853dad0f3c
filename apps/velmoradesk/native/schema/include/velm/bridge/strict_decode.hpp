// Strict decoding of the bridge's messages, used by both halves.
//
// libprotobuf's lite parser takes input the bridge refuses: fields it does not know (kept
// aside), a tagged union with no variant set, a known field with another wire type. A check
// driven by bridge.proto's own descriptor walks the bytes first; only then does the parser run.
#pragma once

#include <climits>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velm/base/expected.hpp"

namespace velm::bridge {

// Why `bytes` are no well-formed encoding of the message named `type_name` (its full name,
// "velm.bridge.wire.ConnectArgs"), or nothing when they are. Refuses truncated input, unknown
// field numbers, wire types that do not match the field, invalid UTF-8 in a text, a oneof with
// no member set or with two, and nesting deeper than the schema allows. Thread-safe.
std::optional<std::string> check_strict(std::span<const uint8_t> bytes, std::string_view type_name);

// `bytes` decoded as a `Message`, or the reason they do not decode.
template <class Message>
velm::expected<Message, std::string> decode_strict(std::span<const uint8_t> bytes) {
  Message message;
  if (auto problem = check_strict(bytes, message.GetTypeName())) {
    return velm::unexpected(std::move(*problem));
  }
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return velm::unexpected(std::string("the parser refused ") + message.GetTypeName());
  }
  return message;
}

// The encoding of `message` (every message the bridge writes goes through here).
template <class Message>
std::string encode(const Message& message) {
  std::string out;
  message.SerializeToString(&out);
  return out;
}

// Bytes of a string as the span the decoders take.
inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// `text` with every invalid UTF-8 sequence replaced by U+FFFD, for texts that come from the
// system or from exceptions and must cross as valid UTF-8.
std::string to_valid_utf8(std::string_view text);

}  // namespace velm::bridge
