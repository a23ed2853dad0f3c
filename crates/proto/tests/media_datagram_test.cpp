#include "velm/proto/media_datagram.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/datagram_bytes.hpp"

namespace velm::proto {
namespace {

using testing_support::hex;

// A buffer whose bytes a failed writer must leave as they are.
std::vector<uint8_t> filled(size_t size) { return std::vector<uint8_t>(size, 0xAA); }

TEST(MediaDatagram, ParseHeaderChecksLengthThenKindThenVersion) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    std::optional<WireError> error;
    std::string text;  // the error's display text
    DatagramKind kind = DatagramKind::Video;
    uint16_t counter = 0;
    size_t payload = 0;
  };
  const Case cases[] = {
      {"empty", {}, WireError::Truncated(4, 0), "datagram truncated: need 4 bytes, have 0"},
      {"3 bytes", hex("01 01 00"), WireError::Truncated(4, 3),
       "datagram truncated: need 4 bytes, have 3"},
      {"kind 0", hex("00 01 00 00"), WireError::UnknownKind(0), "unknown datagram kind 0x00"},
      {"kind 9", hex("09 01 00 00"), WireError::UnknownKind(9), "unknown datagram kind 0x09"},
      {"kind 255", hex("ff 01 00 00"), WireError::UnknownKind(255), "unknown datagram kind 0xff"},
      {"kind 0 with version 2: kind first", hex("00 02 00 00"), WireError::UnknownKind(0),
       "unknown datagram kind 0x00"},
      {"kind 9 with version 2: kind first", hex("09 02 00 00"), WireError::UnknownKind(9),
       "unknown datagram kind 0x09"},
      {"version 2", hex("01 02 00 00"), WireError::UnsupportedVersion(2),
       "unsupported datagram wire version 2"},
      {"version 0", hex("03 00 00 00"), WireError::UnsupportedVersion(0),
       "unsupported datagram wire version 0"},
      {"clock sync, empty payload", hex("08 01 05 00"), {}, "", DatagramKind::ClockSync, 5, 0},
      {"video, counter little-endian",
       hex("01 01 34 12 aa bb"),
       {},
       "",
       DatagramKind::Video,
       0x1234,
       2},
      {"audio parses (receivers drop it)",
       hex("02 01 ff ff"),
       {},
       "",
       DatagramKind::Audio,
       0xffff,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto header = parse_datagram_header(c.datagram);
    if (c.error) {
      ASSERT_FALSE(header.has_value());
      EXPECT_EQ(header.error(), *c.error);
      EXPECT_EQ(header.error().message(), c.text);
      continue;
    }
    ASSERT_TRUE(header.has_value()) << header.error().message();
    EXPECT_EQ(header->kind, c.kind);
    EXPECT_EQ(header->counter, c.counter);
    EXPECT_EQ(header->payload.size(), c.payload);
    EXPECT_EQ(header->payload.data(), c.datagram.data() + 4);  // a view, not a copy
  }
}

TEST(MediaDatagram, ErrorTextsAndKindNames) {
  struct Case {
    WireError error;
    std::string text;
  };
  const Case cases[] = {
      {WireError::Truncated(28, 0), "datagram truncated: need 28 bytes, have 0"},
      {WireError::OutputTooSmall(20, 19), "output buffer too small: need 20 bytes, have 19"},
      {WireError::UnknownKind(0xAB), "unknown datagram kind 0xab"},
      {WireError::UnsupportedVersion(255), "unsupported datagram wire version 255"},
      {WireError::WrongKind(DatagramKind::Input, DatagramKind::Video),
       "expected a Input datagram, found Video"},
      {WireError::WrongKind(DatagramKind::Input, DatagramKind::TransportFeedback),
       "expected a Input datagram, found TransportFeedback"},
      {WireError::InvalidField("phase", "must be 0 (request) or 1 (response)"),
       "invalid field `phase`: must be 0 (request) or 1 (response)"},
      {WireError::Full(), "datagram is full"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);

  const std::pair<uint8_t, const char*> names[] = {
      {1, "Video"},    {2, "Audio"},          {3, "Input"},
      {4, "InputAck"}, {5, "CursorPosition"}, {6, "TransportFeedback"},
      {7, "Nack"},     {8, "ClockSync"},
  };
  for (const auto& [byte, name] : names) {
    const auto kind = datagram_kind_from_byte(byte);
    ASSERT_TRUE(kind.has_value()) << int{byte};
    EXPECT_EQ(static_cast<uint8_t>(*kind), byte);
    EXPECT_EQ(datagram_kind_name(*kind), name);
  }
  EXPECT_FALSE(datagram_kind_from_byte(0).has_value());
  EXPECT_FALSE(datagram_kind_from_byte(9).has_value());
}

// Whole datagrams as a sender lays them out: the header at 0, the payload at 4.
TEST(MediaDatagram, GoldenDatagrams) {
  struct Case {
    const char* name;
    DatagramKind kind;
    uint16_t counter;
    std::function<velm::expected<void, WireError>(std::span<uint8_t>)> write_payload;
    std::vector<uint8_t> want;
  };
  const CursorPositionRecord cursor{
      .sequence = 1, .x = -5, .y = 10, .shape_id = 2, .flags = CursorPositionRecord::kVisible};
  const ClockSyncRecord probe{
      .phase = ClockSyncRecord::kRequest, .probe = 7, .request_sent_us = 1'000'000};
  const VideoPacketHeader video{
      .frame_id = 0x01020304,
      .packet_index = 0,
      .data_packet_count = 3,
      .stream_id = 9,
      .flags = VideoPacketHeader::kKeyframe | VideoPacketHeader::kFirstPacket,
      .parity_packet_count = 0,
      .epoch = 2,
      .capture_time_us = 0xAABBCCDD,
      .reference_distance = 0};
  const Case cases[] = {
      {"cursor position", DatagramKind::CursorPosition, 1,
       [&](auto out) { return write_cursor_position(cursor, out); },
       hex("05 01 01 00  01 00 00 00  FB FF FF FF  0A 00 00 00  02 00 00 00  01  00 00 00")},
      {"clock sync request", DatagramKind::ClockSync, 7,
       [&](auto out) { return write_clock_sync(probe, out); },
       hex("08 01 07 00  00 00 07 00  40 42 0F 00 00 00 00 00"
           "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00")},
      {"input ack", DatagramKind::InputAck, 0xBEEF,
       [&](auto out) { return write_input_ack(0x12345678, out); }, hex("04 01 EF BE  78 56 34 12")},
      {"video packet header", DatagramKind::Video, 0x1234,
       [&](auto out) { return write_video_packet_header(video, out); },
       hex("01 01 34 12  04 03 02 01  00 00  03 00  09  05  00  02  DD CC BB AA  00 00  00 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = filled(c.want.size());
    ASSERT_EQ(write_datagram_header(c.counter, c.kind, out), size_t{4});
    ASSERT_TRUE(c.write_payload(std::span(out).subspan(4)).has_value());
    EXPECT_EQ(out, c.want);

    const auto header = parse_datagram_header(out);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->kind, c.kind);
    EXPECT_EQ(header->counter, c.counter);
  }
  // And back.
  EXPECT_EQ(read_cursor_position(std::span(cases[0].want).subspan(4)), cursor);
  EXPECT_EQ(read_clock_sync(std::span(cases[1].want).subspan(4)), probe);
  EXPECT_EQ(read_input_ack(std::span(cases[2].want).subspan(4)), uint32_t{0x12345678});
  EXPECT_EQ(read_video_packet_header(std::span(cases[3].want).subspan(4)), video);
}

// Every fixed payload: one byte short fails (a writer leaves the buffer as it was), the exact
// size works, and bytes beyond it are ignored by the reader.
TEST(MediaDatagram, FixedPayloadsCheckTheirSizeFirst) {
  struct Case {
    const char* name;
    size_t size;
    std::function<std::optional<WireError>(std::span<const uint8_t>)> read;
    std::function<std::optional<WireError>(std::span<uint8_t>)> write;
  };
  auto error_of = [](const auto& result) -> std::optional<WireError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const VideoPacketHeader video{.data_packet_count = 1};
  const Case cases[] = {
      {"header", 4, [&](auto in) { return error_of(parse_datagram_header(in)); },
       [&](auto out) { return error_of(write_datagram_header(1, DatagramKind::Video, out)); }},
      {"input ack", 4, [&](auto in) { return error_of(read_input_ack(in)); },
       [&](auto out) { return error_of(write_input_ack(1, out)); }},
      {"cursor position", 20, [&](auto in) { return error_of(read_cursor_position(in)); },
       [&](auto out) { return error_of(write_cursor_position({}, out)); }},
      {"clock sync", 28, [&](auto in) { return error_of(read_clock_sync(in)); },
       [&](auto out) { return error_of(write_clock_sync({}, out)); }},
      {"video packet header", 20, [&](auto in) { return error_of(read_video_packet_header(in)); },
       [&](auto out) { return error_of(write_video_packet_header(video, out)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid payload of the exact size: header bytes for the header, a video header with
    // one data packet for the video case, zeros elsewhere.
    std::vector<uint8_t> valid(c.size + 3, 0);
    if (c.size == 4 && std::string(c.name) == "header") valid = hex("01 01 00 00 ee ee ee");
    if (std::string(c.name) == "video packet header") valid[6] = 1;

    EXPECT_EQ(c.read(std::span(valid).first(c.size - 1)), WireError::Truncated(c.size, c.size - 1));
    EXPECT_EQ(c.read(std::span(valid).first(0)), WireError::Truncated(c.size, 0));
    EXPECT_EQ(c.read(std::span(valid).first(c.size)), std::nullopt);
    EXPECT_EQ(c.read(valid), std::nullopt);  // trailing bytes ignored

    auto short_out = filled(c.size - 1);
    EXPECT_EQ(c.write(short_out), WireError::OutputTooSmall(c.size, c.size - 1));
    EXPECT_EQ(short_out, filled(c.size - 1));

    // A larger output is written from its start; bytes past the fixed size stay.
    auto large_out = filled(c.size + 2);
    EXPECT_EQ(c.write(large_out), std::nullopt);
    EXPECT_EQ(large_out[c.size], 0xAA);
    EXPECT_EQ(large_out[c.size + 1], 0xAA);
  }
}

TEST(MediaDatagram, ClockSyncPhaseAndReservedByte) {
  struct Case {
    uint8_t phase;
    uint8_t reserved;
    bool ok;
  };
  const Case cases[] = {{0, 0, true},    {1, 0, true},  {0, 0xFF, true},
                        {1, 0x7E, true}, {2, 0, false}, {0xFF, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "phase " << int{c.phase});
    std::vector<uint8_t> payload(28, 0);
    payload[0] = c.phase;
    payload[1] = c.reserved;
    payload[2] = 0x07;
    const auto record = read_clock_sync(payload);
    if (!c.ok) {
      ASSERT_FALSE(record.has_value());
      EXPECT_EQ(record.error().message(),
                "invalid field `phase`: must be 0 (request) or 1 (response)");
      continue;
    }
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->phase, c.phase);
    EXPECT_EQ(record->probe, 7);
  }
  // The writer writes any phase as given and the reserved byte as 0.
  auto out = filled(28);
  ASSERT_TRUE(write_clock_sync({.phase = 5}, out).has_value());
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(out[1], 0);
}

TEST(MediaDatagram, CursorFlagsKeepOnlyVisibility) {
  auto payload = hex("02 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  FF  11 22 33");
  const auto record = read_cursor_position(payload);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->flags, CursorPositionRecord::kVisible);
  EXPECT_EQ(record->sequence, 2u);

  auto out = filled(20);
  ASSERT_TRUE(write_cursor_position({.flags = 0xFE}, out).has_value());
  EXPECT_EQ(out[16], 0xFE);  // written unchanged
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 17, out.end()), hex("00 00 00"));
}

// The three packet rules, in order, apply to reader and writer alike.
TEST(MediaDatagram, VideoPacketHeaderRules) {
  const auto no_count = WireError::InvalidField("data_packet_count", "must be at least 1");
  const auto out_of_range =
      WireError::InvalidField("packet_index", "outside the frame's packet range");
  const auto parity = WireError::InvalidField("flags", "PARITY flag disagrees with packet_index");
  constexpr uint8_t P = VideoPacketHeader::kParity;
  struct Case {
    const char* name;
    uint16_t packet_index;
    uint16_t data_packet_count;
    uint8_t parity_packet_count;
    uint8_t flags;
    std::optional<WireError> error;
  };
  const Case cases[] = {
      {"no data packets, index 0", 0, 0, 0, 0, no_count},
      {"no data packets wins over the parity rule", 0, 0, 1, P, no_count},
      {"index 3 of 3 data, 0 parity", 3, 3, 0, 0, out_of_range},
      {"index 3 of 3 data, 1 parity, PARITY", 3, 3, 1, P, std::nullopt},
      {"index 3 of 3 data, 1 parity, no PARITY", 3, 3, 1, 0, parity},
      {"index 0 with PARITY", 0, 3, 0, P, parity},
      {"last of 65535 data + 1 parity (sum 65536)", 65535, 65535, 1, P, std::nullopt},
      {"index 65535 of 65535 data, 0 parity", 65535, 65535, 0, 0, out_of_range},
      {"last data packet", 2, 3, 0, VideoPacketHeader::kKeyframe, std::nullopt},
      {"data packet with high flag bits", 0, 1, 0, 0xC5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VideoPacketHeader header{.frame_id = 77,
                                   .packet_index = c.packet_index,
                                   .data_packet_count = c.data_packet_count,
                                   .flags = c.flags,
                                   .parity_packet_count = c.parity_packet_count};
    auto out = filled(20);
    const auto written = write_video_packet_header(header, out);

    // The same fields laid out by hand, for the reader.
    auto bytes = hex("4D 00 00 00  00 00  00 00  00  00  00  00  00 00 00 00  00 00  00 00");
    bytes[4] = static_cast<uint8_t>(c.packet_index);
    bytes[5] = static_cast<uint8_t>(c.packet_index >> 8);
    bytes[6] = static_cast<uint8_t>(c.data_packet_count);
    bytes[7] = static_cast<uint8_t>(c.data_packet_count >> 8);
    bytes[9] = c.flags;
    bytes[10] = c.parity_packet_count;
    const auto read = read_video_packet_header(bytes);

    if (c.error) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), *c.error);
      EXPECT_EQ(out, filled(20));
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(out, bytes);  // the writer keeps all flag bits
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->flags, c.flags & 0x3F);
    EXPECT_EQ(read->packet_index, c.packet_index);
    EXPECT_EQ(read->frame_id, 77u);
  }
}

}  // namespace
}  // namespace velm::proto
