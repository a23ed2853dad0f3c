// Control datagrams: what a device sends outside QUIC on its shared UDP socket, and how a
// received datagram is told apart from QUIC.
//
// Layout: magic 01 56 4C 4D ("\x01VLM"), kind (1 TransportPacket, 2 RelayPacket), version 1,
// then the body message without length prefix, up to the end; 6 to 1200 bytes in all.
// Pure functions: no state, no logging; the encoders allocate nothing, take the output
// buffer LAST and leave it untouched on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "velm/base/expected.hpp"
#include "velm/proto/control_datagram.pb.h"
#include "velm/proto/decode_error.hpp"

namespace velm::proto {

inline constexpr uint8_t kControlMagic[4] = {0x01, 0x56, 0x4C, 0x4D};
inline constexpr uint8_t kControlWireVersion = 1;
inline constexpr size_t kControlHeaderSize = 6;
inline constexpr size_t kMaxControlDatagramSize = 1200;
// The buffers the senders use: checks and probes (kind 1), relay binding (kind 2).
inline constexpr size_t kTransportDatagramBufferSize = 256;
inline constexpr size_t kRelayDatagramBufferSize = 1200;

// How the shared socket routes a received datagram.
enum class DatagramClass : uint8_t {
  Quic = 0,     // first byte above 0x3F: every QUIC packet has bit 0x40 set (no greasing)
  Control = 1,  // at least 6 bytes starting with the magic
  Other = 2,    // everything else, the empty datagram included: dropped
};

// The kind byte of a control datagram.
enum class ControlKind : uint8_t {
  Transport = 1,  // body is a TransportPacket
  Relay = 2,      // body is a RelayPacket
};

// Why a control datagram could not be read or written. No display text: callers drop what
// fails.
class DemuxError {
 public:
  enum class Kind {
    TooLarge,
    OutputTooSmall,
    NotControl,
    UnknownKind,
    UnsupportedVersion,
    WrongKind,
    Decode,
  };

  // A datagram to read, or one to write, of more than 1200 bytes.
  static DemuxError TooLarge(size_t length) {
    DemuxError e(Kind::TooLarge);
    e.need_ = length;
    return e;
  }
  static DemuxError OutputTooSmall(size_t need, size_t have) {
    DemuxError e(Kind::OutputTooSmall);
    e.need_ = need;
    e.have_ = have;
    return e;
  }
  // Shorter than 6 bytes, or no magic.
  static DemuxError NotControl() { return DemuxError(Kind::NotControl); }
  static DemuxError UnknownKind(uint8_t kind_byte) {
    DemuxError e(Kind::UnknownKind);
    e.byte_ = kind_byte;
    return e;
  }
  static DemuxError UnsupportedVersion(uint8_t version_byte) {
    DemuxError e(Kind::UnsupportedVersion);
    e.byte_ = version_byte;
    return e;
  }
  static DemuxError WrongKind(ControlKind expected, ControlKind found) {
    DemuxError e(Kind::WrongKind);
    e.expected_ = expected;
    e.found_ = found;
    return e;
  }
  static DemuxError Decode(DecodeError error) {
    DemuxError e(Kind::Decode);
    e.decode_ = std::move(error);
    return e;
  }

  Kind kind() const { return kind_; }
  // TooLarge: the length; OutputTooSmall: the total length needed.
  size_t need() const { return need_; }
  // OutputTooSmall: the buffer's length.
  size_t have() const { return have_; }
  // UnknownKind, UnsupportedVersion: the offending byte.
  uint8_t byte() const { return byte_; }
  ControlKind expected() const { return expected_; }
  ControlKind found() const { return found_; }
  // Decode only; must not be called for other kinds.
  const DecodeError& decode() const { return *decode_; }

  friend bool operator==(const DemuxError&, const DemuxError&) = default;

 private:
  explicit DemuxError(Kind kind) : kind_(kind) {}

  Kind kind_;
  size_t need_ = 0;
  size_t have_ = 0;
  uint8_t byte_ = 0;
  ControlKind expected_ = ControlKind::Transport;
  ControlKind found_ = ControlKind::Transport;
  std::optional<DecodeError> decode_;
};

// Reads at most the first 6 bytes; never fails.
DatagramClass classify_datagram(std::span<const uint8_t> datagram);

struct ControlHeader {
  ControlKind kind;
  std::span<const uint8_t> body;  // the bytes after the header, inside the caller's datagram
};

// Checks in order: NotControl, TooLarge (exactly 1200 bytes pass), UnknownKind,
// UnsupportedVersion.
velm::expected<ControlHeader, DemuxError> parse_control_header(std::span<const uint8_t> datagram);

// The whole datagram, header included. After the header checks, the other kind gives
// WrongKind; a body that is not a valid message gives Decode, whose path ends with
// TransportPacket.kind (RelayPacket.kind). An empty body is a packet without kind.
velm::expected<TransportPacket, DemuxError> decode_transport_datagram(
    std::span<const uint8_t> datagram);
velm::expected<RelayPacket, DemuxError> decode_relay_datagram(std::span<const uint8_t> datagram);

// Writes header and body into `out` and returns the total length. TooLarge (with the total)
// above 1200 bytes, then OutputTooSmall (total, out.size()); `out` is untouched on failure.
// A packet without kind is the 6-byte header alone.
velm::expected<size_t, DemuxError> encode_transport_datagram(const TransportPacket& packet,
                                                             std::span<uint8_t> out);
velm::expected<size_t, DemuxError> encode_relay_datagram(const RelayPacket& packet,
                                                         std::span<uint8_t> out);

// Body lengths, without the 6-byte header.
size_t encoded_len_transport_packet(const TransportPacket& packet);
size_t encoded_len_connectivity_check_response(const ConnectivityCheckResponse& response);

}  // namespace velm::proto
