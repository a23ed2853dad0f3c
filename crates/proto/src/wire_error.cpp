#include "velm/proto/wire_error.hpp"

#include <fmt/format.h>

namespace velm::proto {

std::string_view datagram_kind_name(DatagramKind kind) {
  switch (kind) {
    case DatagramKind::Video:
      return "Video";
    case DatagramKind::Audio:
      return "Audio";
    case DatagramKind::Input:
      return "Input";
    case DatagramKind::InputAck:
      return "InputAck";
    case DatagramKind::CursorPosition:
      return "CursorPosition";
    case DatagramKind::TransportFeedback:
      return "TransportFeedback";
    case DatagramKind::Nack:
      return "Nack";
    case DatagramKind::ClockSync:
      return "ClockSync";
  }
  // Only a value cast from an unchecked byte gets here; datagram_kind_from_byte prevents it.
  return "?";
}

std::optional<DatagramKind> datagram_kind_from_byte(uint8_t byte) {
  if (byte < static_cast<uint8_t>(DatagramKind::Video) ||
      byte > static_cast<uint8_t>(DatagramKind::ClockSync)) {
    return std::nullopt;
  }
  return static_cast<DatagramKind>(byte);
}

std::string WireError::message() const {
  switch (kind_) {
    case Kind::Truncated:
      return fmt::format("datagram truncated: need {} bytes, have {}", need_, have_);
    case Kind::OutputTooSmall:
      return fmt::format("output buffer too small: need {} bytes, have {}", need_, have_);
    case Kind::UnknownKind:
      return fmt::format("unknown datagram kind {:#04x}", byte_);
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported datagram wire version {}", byte_);
    case Kind::WrongKind:
      return fmt::format("expected a {} datagram, found {}", datagram_kind_name(expected_),
                         datagram_kind_name(found_));
    case Kind::InvalidField:
      return fmt::format("invalid field `{}`: {}", field_, reason_);
    case Kind::Full:
      return "datagram is full";
  }
  __builtin_unreachable();
}

}  // namespace velm::proto
