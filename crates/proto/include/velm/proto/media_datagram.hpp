// Media datagrams: one per QUIC datagram of a session, a 4-byte header (kind, wire version 1,
// 16-bit counter) followed by the kind's payload. All fixed layouts are little-endian.
//
// Every function here is pure: no state, no allocation, no logging. Readers read from the
// start of the range they are given and ignore bytes beyond their fixed size. Writers take
// the output range LAST, write from its start, and on any failure leave it untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "velm/base/expected.hpp"
#include "velm/proto/wire_error.hpp"

namespace velm::proto {

inline constexpr uint8_t kMediaWireVersion = 1;
inline constexpr size_t kMediaHeaderSize = 4;
inline constexpr size_t kInputAckSize = 4;
inline constexpr size_t kCursorPositionSize = 20;
inline constexpr size_t kClockSyncSize = 28;
inline constexpr size_t kVideoPacketHeaderSize = 20;

// A parsed header; `payload` points into the caller's datagram (possibly empty).
struct MediaDatagramHeader {
  DatagramKind kind;
  uint16_t counter;
  std::span<const uint8_t> payload;
};

// Checks in order: fewer than 4 bytes (Truncated), kind byte 0 or above 8 (UnknownKind, so an
// unknown kind wins over a bad version), version other than 1 (UnsupportedVersion).
velm::expected<MediaDatagramHeader, WireError> parse_datagram_header(
    std::span<const uint8_t> datagram);

// Writes kind, version 1 and the counter; returns 4. OutputTooSmall for fewer than 4 bytes.
velm::expected<size_t, WireError> write_datagram_header(uint16_t counter, DatagramKind kind,
                                                        std::span<uint8_t> out);

// InputAck payload: the highest input sequence the host has taken in.
velm::expected<uint32_t, WireError> read_input_ack(std::span<const uint8_t> payload);
velm::expected<void, WireError> write_input_ack(uint32_t acknowledged, std::span<uint8_t> out);

// CursorPosition payload: where the host's pointer hotspot is.
struct CursorPositionRecord {
  static constexpr uint8_t kVisible = 0x01;

  uint32_t sequence = 0;  // newer records have a higher sequence (signed 32-bit difference)
  int32_t x = 0;          // virtual-desktop pixels
  int32_t y = 0;
  uint32_t shape_id = 0;  // the last CursorShape sent, 0 before the first
  uint8_t flags = 0;      // the reader keeps kVisible only

  friend bool operator==(const CursorPositionRecord&, const CursorPositionRecord&) = default;
};

velm::expected<CursorPositionRecord, WireError> read_cursor_position(
    std::span<const uint8_t> payload);
// Writes `flags` as given and the three reserved bytes as zeros.
velm::expected<void, WireError> write_cursor_position(const CursorPositionRecord& record,
                                                      std::span<uint8_t> out);

// ClockSync payload: one probe of the viewer's clock against the host's, in microseconds of
// each side's monotonic clock.
struct ClockSyncRecord {
  static constexpr uint8_t kRequest = 0;
  static constexpr uint8_t kResponse = 1;

  uint8_t phase = kRequest;
  uint16_t probe = 0;                // the requester's probe number, echoed in the response
  uint64_t request_sent_us = 0;      // requester's clock, echoed in the response
  uint64_t request_received_us = 0;  // responder's clock; 0 in a request
  uint64_t response_sent_us = 0;     // responder's clock; 0 in a request

  friend bool operator==(const ClockSyncRecord&, const ClockSyncRecord&) = default;
};

// InvalidField ("phase") for a phase above 1; the reserved byte is not read.
velm::expected<ClockSyncRecord, WireError> read_clock_sync(std::span<const uint8_t> payload);
// Writes whatever phase it is given; the reserved byte as 0.
velm::expected<void, WireError> write_clock_sync(const ClockSyncRecord& record,
                                                 std::span<uint8_t> out);

// The first 20 bytes of a Video payload; the frame's piece follows it.
struct VideoPacketHeader {
  static constexpr uint8_t kKeyframe = 0x01;
  static constexpr uint8_t kParity = 0x02;
  static constexpr uint8_t kFirstPacket = 0x04;
  static constexpr uint8_t kReadFlagsMask = 0x3F;

  uint32_t frame_id = 0;
  uint16_t packet_index = 0;       // data packets first, then parity packets
  uint16_t data_packet_count = 0;  // at least 1
  uint8_t stream_id = 0;
  uint8_t flags = 0;
  uint8_t parity_packet_count = 0;
  uint8_t epoch = 0;
  uint32_t capture_time_us = 0;  // low 32 bits of the host's capture time
  uint16_t reference_distance = 0;

  friend bool operator==(const VideoPacketHeader&, const VideoPacketHeader&) = default;
};

// Reader and writer both refuse, in this order and before anything else is read or written:
// data_packet_count 0, packet_index not below data + parity count (summed without overflow),
// and a PARITY flag that disagrees with "packet_index >= data_packet_count" (InvalidField).
// The reader keeps the low six flag bits; the writer writes `flags` unmasked.
velm::expected<VideoPacketHeader, WireError> read_video_packet_header(
    std::span<const uint8_t> payload);
velm::expected<void, WireError> write_video_packet_header(const VideoPacketHeader& header,
                                                          std::span<uint8_t> out);

}  // namespace velm::proto
