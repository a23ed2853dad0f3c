#include "velm/proto/media_datagram.hpp"

#include "little_endian.hpp"

namespace velm::proto {
namespace {

velm::unexpected<WireError> fail(WireError error) { return velm::unexpected(error); }

// The three header rules, shared by reader and writer so both refuse the same headers.
velm::expected<void, WireError> check_packet_rules(uint16_t packet_index,
                                                   uint16_t data_packet_count,
                                                   uint8_t parity_packet_count, uint8_t flags) {
  if (data_packet_count == 0) {
    return fail(WireError::InvalidField("data_packet_count", "must be at least 1"));
  }
  // Summed in 32 bits: 65535 data + 1 parity packet is a valid range of 65536.
  const uint32_t total = uint32_t{data_packet_count} + uint32_t{parity_packet_count};
  if (packet_index >= total) {
    return fail(WireError::InvalidField("packet_index", "outside the frame's packet range"));
  }
  const bool parity_flag = (flags & VideoPacketHeader::kParity) != 0;
  if (parity_flag != (packet_index >= data_packet_count)) {
    return fail(WireError::InvalidField("flags", "PARITY flag disagrees with packet_index"));
  }
  return {};
}

}  // namespace

velm::expected<MediaDatagramHeader, WireError> parse_datagram_header(
    std::span<const uint8_t> datagram) {
  if (datagram.size() < kMediaHeaderSize) {
    return fail(WireError::Truncated(kMediaHeaderSize, datagram.size()));
  }
  const auto kind = datagram_kind_from_byte(datagram[0]);
  if (!kind) return fail(WireError::UnknownKind(datagram[0]));
  if (datagram[1] != kMediaWireVersion) return fail(WireError::UnsupportedVersion(datagram[1]));
  return MediaDatagramHeader{*kind, le::load16(&datagram[2]), datagram.subspan(kMediaHeaderSize)};
}

velm::expected<size_t, WireError> write_datagram_header(uint16_t counter, DatagramKind kind,
                                                        std::span<uint8_t> out) {
  if (out.size() < kMediaHeaderSize) {
    return fail(WireError::OutputTooSmall(kMediaHeaderSize, out.size()));
  }
  out[0] = static_cast<uint8_t>(kind);
  out[1] = kMediaWireVersion;
  le::store16(&out[2], counter);
  return kMediaHeaderSize;
}

velm::expected<uint32_t, WireError> read_input_ack(std::span<const uint8_t> payload) {
  if (payload.size() < kInputAckSize) {
    return fail(WireError::Truncated(kInputAckSize, payload.size()));
  }
  return le::load32(payload.data());
}

velm::expected<void, WireError> write_input_ack(uint32_t acknowledged, std::span<uint8_t> out) {
  if (out.size() < kInputAckSize) return fail(WireError::OutputTooSmall(kInputAckSize, out.size()));
  le::store32(out.data(), acknowledged);
  return {};
}

velm::expected<CursorPositionRecord, WireError> read_cursor_position(
    std::span<const uint8_t> payload) {
  if (payload.size() < kCursorPositionSize) {
    return fail(WireError::Truncated(kCursorPositionSize, payload.size()));
  }
  const uint8_t* p = payload.data();
  return CursorPositionRecord{
      .sequence = le::load32(p),
      .x = static_cast<int32_t>(le::load32(p + 4)),
      .y = static_cast<int32_t>(le::load32(p + 8)),
      .shape_id = le::load32(p + 12),
      .flags = static_cast<uint8_t>(p[16] & CursorPositionRecord::kVisible),
  };
}

velm::expected<void, WireError> write_cursor_position(const CursorPositionRecord& record,
                                                      std::span<uint8_t> out) {
  if (out.size() < kCursorPositionSize) {
    return fail(WireError::OutputTooSmall(kCursorPositionSize, out.size()));
  }
  uint8_t* p = out.data();
  le::store32(p, record.sequence);
  le::store32(p + 4, static_cast<uint32_t>(record.x));
  le::store32(p + 8, static_cast<uint32_t>(record.y));
  le::store32(p + 12, record.shape_id);
  p[16] = record.flags;
  p[17] = p[18] = p[19] = 0;
  return {};
}

velm::expected<ClockSyncRecord, WireError> read_clock_sync(std::span<const uint8_t> payload) {
  if (payload.size() < kClockSyncSize) {
    return fail(WireError::Truncated(kClockSyncSize, payload.size()));
  }
  const uint8_t* p = payload.data();
  if (p[0] > ClockSyncRecord::kResponse) {
    return fail(WireError::InvalidField("phase", "must be 0 (request) or 1 (response)"));
  }
  return ClockSyncRecord{
      .phase = p[0],
      .probe = le::load16(p + 2),
      .request_sent_us = le::load64(p + 4),
      .request_received_us = le::load64(p + 12),
      .response_sent_us = le::load64(p + 20),
  };
}

velm::expected<void, WireError> write_clock_sync(const ClockSyncRecord& record,
                                                 std::span<uint8_t> out) {
  if (out.size() < kClockSyncSize)
    return fail(WireError::OutputTooSmall(kClockSyncSize, out.size()));
  uint8_t* p = out.data();
  p[0] = record.phase;
  p[1] = 0;
  le::store16(p + 2, record.probe);
  le::store64(p + 4, record.request_sent_us);
  le::store64(p + 12, record.request_received_us);
  le::store64(p + 20, record.response_sent_us);
  return {};
}

velm::expected<VideoPacketHeader, WireError> read_video_packet_header(
    std::span<const uint8_t> payload) {
  if (payload.size() < kVideoPacketHeaderSize) {
    return fail(WireError::Truncated(kVideoPacketHeaderSize, payload.size()));
  }
  const uint8_t* p = payload.data();
  const uint16_t packet_index = le::load16(p + 4);
  const uint16_t data_packet_count = le::load16(p + 6);
  const uint8_t flags = p[9];
  const uint8_t parity_packet_count = p[10];
  if (auto ok = check_packet_rules(packet_index, data_packet_count, parity_packet_count, flags);
      !ok) {
    return fail(ok.error());
  }
  return VideoPacketHeader{
      .frame_id = le::load32(p),
      .packet_index = packet_index,
      .data_packet_count = data_packet_count,
      .stream_id = p[8],
      .flags = static_cast<uint8_t>(flags & VideoPacketHeader::kReadFlagsMask),
      .parity_packet_count = parity_packet_count,
      .epoch = p[11],
      .capture_time_us = le::load32(p + 12),
      .reference_distance = le::load16(p + 16),
  };
}

velm::expected<void, WireError> write_video_packet_header(const VideoPacketHeader& header,
                                                          std::span<uint8_t> out) {
  if (out.size() < kVideoPacketHeaderSize) {
    return fail(WireError::OutputTooSmall(kVideoPacketHeaderSize, out.size()));
  }
  if (auto ok = check_packet_rules(header.packet_index, header.data_packet_count,
                                   header.parity_packet_count, header.flags);
      !ok) {
    return fail(ok.error());
  }
  uint8_t* p = out.data();
  le::store32(p, header.frame_id);
  le::store16(p + 4, header.packet_index);
  le::store16(p + 6, header.data_packet_count);
  p[8] = header.stream_id;
  p[9] = header.flags;
  p[10] = header.parity_packet_count;
  p[11] = header.epoch;
  le::store32(p + 12, header.capture_time_us);
  le::store16(p + 16, header.reference_distance);
  p[18] = p[19] = 0;
  return {};
}

}  // namespace velm::proto
