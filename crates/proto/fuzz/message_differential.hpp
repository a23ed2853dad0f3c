// The check every message fuzz target runs on its input: whatever the strict decoder
// accepts, libprotobuf's plain parser accepts too and yields the same message (unknown
// fields aside); what it refuses and the plain parser takes is refused for a strictness
// reason only; encoding is exact-sized and decode -> encode -> decode is stable. Any
// violation traps.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <google/protobuf/util/message_differencer.h>

#include "velm/proto/codec.hpp"

namespace velm::proto::fuzzing {

// The failures by which the strict decoder refuses what libprotobuf alone would take.
// Anything else the plain parser accepts must decode strictly too.
inline bool is_strictness_failure(DecodeFailure failure) {
  switch (failure) {
    case DecodeFailure::WrongWireType:
    case DecodeFailure::InvalidVarint:
    case DecodeFailure::KeyTooLarge:  // libprotobuf cuts a 5-byte key to 32 bits
    case DecodeFailure::InvalidUtf8:
    case DecodeFailure::NestingTooDeep:
      return true;
    case DecodeFailure::InvalidWireType:
    case DecodeFailure::FieldNumberZero:
    case DecodeFailure::LengthPastEnd:
    case DecodeFailure::UnexpectedEndGroup:
    case DecodeFailure::ParserRejected:
      return false;
  }
  return false;
}

template <WireMessage T>
std::optional<T> differential_decode(std::span<const uint8_t> input) {
  if (input.size() > INT_MAX) return std::nullopt;
  auto strict = decode<T>(input);
  // The decode's fast first pass and the exact walk agree: the same verdict, and a refusal
  // carries the exact walk's fault and path, or is the parser's own.
  const auto exact = check_encoding(input, *T::descriptor());
  if (strict && !exact) __builtin_trap();
  if (!strict) {
    if (exact) {
      if (strict.error().failure() != DecodeFailure::ParserRejected) __builtin_trap();
    } else if (strict.error().message() != exact.error().message() ||
               strict.error().path() != exact.error().path()) {
      __builtin_trap();
    }
  }
  if (!strict) {
    (void)strict.error().message();
    T plain;
    if (plain.ParseFromArray(input.data(), static_cast<int>(input.size())) &&
        !is_strictness_failure(strict.error().failure())) {
      __builtin_trap();
    }
    return std::nullopt;
  }

  T plain;
  if (!plain.ParseFromArray(input.data(), static_cast<int>(input.size()))) __builtin_trap();
  plain.DiscardUnknownFields();
  if (!google::protobuf::util::MessageDifferencer::Equals(*strict, plain)) __builtin_trap();

  const auto encoded = encode_to_vector(*strict);
  if (encoded.size() != encoded_size(*strict)) __builtin_trap();
  auto again = decode<T>(encoded);
  if (!again) __builtin_trap();
  if (!google::protobuf::util::MessageDifferencer::Equals(*again, *strict)) __builtin_trap();
  if (encode_to_vector(*again) != encoded) __builtin_trap();
  (void)to_text(*again);
  return std::move(*strict);
}

}  // namespace velm::proto::fuzzing
