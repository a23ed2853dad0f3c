// The Protocol Buffers codec every wire message goes through.
//
// Decoding of outside input is strict: a descriptor-driven check walks the bytes first and
// refuses what the protocol refuses but libprotobuf alone would take (a known field with the
// wrong wire type, a varint overflowing 64 bits, too deep nesting, ...); only then does
// libprotobuf parse. Unknown fields are dropped. The codec never logs: libprotobuf's own
// log output is silenced process-wide the first time any function here is called.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "velm/base/expected.hpp"
#include "velm/proto/decode_error.hpp"

namespace velm::proto {

// Each message nested below the top-level message uses one level; depth 100 decodes,
// depth 101 fails with NestingTooDeep.
inline constexpr int kMaxNestingDepth = 100;

template <class T>
concept WireMessage = std::derived_from<T, google::protobuf::Message>;

// Exact encoded size of `message`, nested lengths included.
size_t encoded_size(const google::protobuf::Message& message);

// Appends the encoding of `message` to `out`, growing it once.
void encode_append(const google::protobuf::Message& message, std::vector<uint8_t>& out);

// A new vector of exactly encoded_size(message) bytes; the same bytes encode_append writes.
std::vector<uint8_t> encode_to_vector(const google::protobuf::Message& message);

// Encodes into `out`, which must hold at least encoded_size(message) bytes (callers with a
// fixed buffer check first); returns the number of bytes written.
size_t encode_to_buffer(const google::protobuf::Message& message, std::span<uint8_t> out);

// Clears `message` and decodes one complete byte string into it. On error `message` is left
// cleared: no partly decoded message is ever delivered.
velm::expected<void, DecodeError> decode_into(std::span<const uint8_t> bytes,
                                              google::protobuf::Message& message);

// Only the strict check, without parsing (used by decode_into and by tests).
velm::expected<void, DecodeError> check_encoding(std::span<const uint8_t> bytes,
                                                 const google::protobuf::Descriptor& descriptor);

template <WireMessage T>
velm::expected<T, DecodeError> decode(std::span<const uint8_t> bytes) {
  T message;
  if (auto ok = decode_into(bytes, message); !ok) return velm::unexpected(std::move(ok.error()));
  return message;
}

// Text form for logs and error texts: "Name { field: value, ... }" with every field in
// declaration order, defaults included, enumerations by member name (or number when the
// number has no member), absent nested messages as "absent", the set oneof member only
// ("absent" when none is set), bytes as lower-case hex.
std::string to_text(const google::protobuf::Message& message);

}  // namespace velm::proto
