// DatagramKind and WireError: the kind byte of every media datagram inside a session and the
// error of every media and input datagram codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velm::proto {

// The first byte of a media datagram. 0 and every number above 8 name no kind.
enum class DatagramKind : uint8_t {
  Video = 1,
  Audio = 2,
  Input = 3,
  InputAck = 4,
  CursorPosition = 5,
  TransportFeedback = 6,
  Nack = 7,
  ClockSync = 8,
};

// The member name, exactly as error texts and logs show it ("InputAck").
std::string_view datagram_kind_name(DatagramKind kind);

// The kind a received byte names, or nothing for 0 and every byte above 8.
std::optional<DatagramKind> datagram_kind_from_byte(uint8_t byte);

// Why a datagram could not be read or written. Values compare equal when kind and payload
// match; message() gives the fixed display text.
class WireError {
 public:
  enum class Kind {
    Truncated,
    OutputTooSmall,
    UnknownKind,
    UnsupportedVersion,
    WrongKind,
    InvalidField,
    Full,
  };

  // A datagram or payload shorter than the `need` bytes its reader requires.
  static constexpr WireError Truncated(size_t need, size_t have) {
    WireError e(Kind::Truncated);
    e.need_ = need;
    e.have_ = have;
    return e;
  }
  // The caller's output range holds fewer than the `need` bytes a writer would write.
  static constexpr WireError OutputTooSmall(size_t need, size_t have) {
    WireError e(Kind::OutputTooSmall);
    e.need_ = need;
    e.have_ = have;
    return e;
  }
  static constexpr WireError UnknownKind(uint8_t kind_byte) {
    WireError e(Kind::UnknownKind);
    e.byte_ = kind_byte;
    return e;
  }
  static constexpr WireError UnsupportedVersion(uint8_t version_byte) {
    WireError e(Kind::UnsupportedVersion);
    e.byte_ = version_byte;
    return e;
  }
  static constexpr WireError WrongKind(DatagramKind expected, DatagramKind found) {
    WireError e(Kind::WrongKind);
    e.expected_ = expected;
    e.found_ = found;
    return e;
  }
  // `field` and `reason` must be static texts (they are kept as views).
  static constexpr WireError InvalidField(std::string_view field, std::string_view reason) {
    WireError e(Kind::InvalidField);
    e.field_ = field;
    e.reason_ = reason;
    return e;
  }
  static constexpr WireError Full() { return WireError(Kind::Full); }

  constexpr Kind kind() const { return kind_; }
  // Truncated and OutputTooSmall; 0 otherwise.
  constexpr size_t need() const { return need_; }
  constexpr size_t have() const { return have_; }
  // The offending byte of UnknownKind and UnsupportedVersion; 0 otherwise.
  constexpr uint8_t byte() const { return byte_; }
  // WrongKind only.
  constexpr DatagramKind expected() const { return expected_; }
  constexpr DatagramKind found() const { return found_; }
  // InvalidField only.
  constexpr std::string_view field() const { return field_; }
  constexpr std::string_view reason() const { return reason_; }

  // "datagram truncated: need 4 bytes, have 3", "unknown datagram kind 0x09", ...
  std::string message() const;

  friend constexpr bool operator==(const WireError&, const WireError&) = default;

 private:
  constexpr explicit WireError(Kind kind) : kind_(kind) {}

  Kind kind_;
  size_t need_ = 0;
  size_t have_ = 0;
  uint8_t byte_ = 0;
  DatagramKind expected_ = DatagramKind::Video;
  DatagramKind found_ = DatagramKind::Video;
  std::string_view field_;
  std::string_view reason_;
};

}  // namespace velm::proto
