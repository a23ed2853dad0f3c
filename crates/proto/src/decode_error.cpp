#include "velm/proto/decode_error.hpp"

#include <fmt/format.h>

namespace velm::proto {

// The one place where the decode-failure descriptions are written down.
std::string DecodeError::description() const {
  switch (failure_) {
    case DecodeFailure::InvalidVarint:
      return "invalid varint: longer than 10 bytes or above 2^64 - 1";
    case DecodeFailure::KeyTooLarge:
      return "invalid key: above 2^32 - 1";
    case DecodeFailure::InvalidWireType:
      return fmt::format("invalid wire type {}", detail_);
    case DecodeFailure::FieldNumberZero:
      return "invalid field number 0";
    case DecodeFailure::WrongWireType:
      return fmt::format("wrong wire type {} (expected {})", detail_, expected_);
    case DecodeFailure::LengthPastEnd:
      return "data runs past the end of the input or of the enclosing message";
    case DecodeFailure::UnexpectedEndGroup:
      return "unexpected end-group marker";
    case DecodeFailure::InvalidUtf8:
      return "string is not valid UTF-8";
    case DecodeFailure::NestingTooDeep:
      return "messages nested deeper than 100 levels";
    case DecodeFailure::ParserRejected:
      return "rejected by the Protocol Buffers parser";
  }
  __builtin_unreachable();
}

std::string DecodeError::message() const {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& step : path_) {
    text.append(step.message).append(".").append(step.field).append(": ");
  }
  text += description();
  return text;
}

}  // namespace velm::proto
