// DecodeError: why a Protocol Buffers byte string was refused, with the (message, field)
// path from the innermost failing field outwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velm::proto {

// What went wrong. The texts are fixed here, in DecodeError::description().
enum class DecodeFailure {
  InvalidVarint,       // longer than 10 bytes, or its value overflows 64 bits
  KeyTooLarge,         // a key above 2^32 - 1
  InvalidWireType,     // wire type 6 or 7 (detail: the wire type)
  FieldNumberZero,     // a key naming field 0
  WrongWireType,       // a known field with another wire type than its type needs (detail)
  LengthPastEnd,       // a length, varint or fixed value running past the input or message end
  UnexpectedEndGroup,  // an end-group marker with no matching start group
  InvalidUtf8,         // a string field that is not UTF-8
  NestingTooDeep,      // more than 100 nested messages (or groups) below the top level
  ParserRejected,      // libprotobuf refused what the strict check let through (a safety net)
};

// One step of the error path: a message name and the field (or oneof) it was decoding.
// The names point into the generated descriptors, which live as long as the program.
struct DecodePathStep {
  std::string_view message;
  std::string_view field;
  friend bool operator==(const DecodePathStep&, const DecodePathStep&) = default;
};

class DecodeError {
 public:
  DecodeError(DecodeFailure failure, uint32_t detail = 0, uint32_t expected = 0)
      : failure_(failure), detail_(detail), expected_(expected) {}

  DecodeFailure failure() const { return failure_; }
  // Innermost first.
  const std::vector<DecodePathStep>& path() const { return path_; }
  void add_step(std::string_view message, std::string_view field) {
    path_.push_back({message, field});
  }

  // The description alone, e.g. "invalid wire type 7".
  std::string description() const;
  // "failed to decode Protobuf message: Inner.field: Outer.kind: <description>".
  std::string message() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  DecodeFailure failure_;
  uint32_t detail_;    // wire type found, where the failure has one
  uint32_t expected_;  // wire type a known field needs (WrongWireType)
  std::vector<DecodePathStep> path_;
};

}  // namespace velm::proto
