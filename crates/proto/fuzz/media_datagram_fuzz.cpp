// Media datagrams: the header and every fixed payload reader. Whatever a reader accepts
// must write back and read again to the same record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "velm/proto/media_datagram.hpp"

namespace {

using namespace velm::proto;

template <class Record, class Read, class Write>
void round_trip(std::span<const uint8_t> payload, size_t size, Read read, Write write) {
  const auto record = read(payload);
  if (!record) {
    if (payload.size() < size && record.error() != WireError::Truncated(size, payload.size())) {
      __builtin_trap();
    }
    return;
  }
  uint8_t out[64];
  if (!write(*record, std::span(out, size))) __builtin_trap();
  const auto again = read(std::span<const uint8_t>(out, size));
  if (!again || !(*again == *record)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> datagram(data, size);
  if (const auto header = parse_datagram_header(datagram)) {
    uint8_t out[kMediaHeaderSize];
    if (!write_datagram_header(header->counter, header->kind, out)) __builtin_trap();
    const auto again = parse_datagram_header(out);
    if (!again || again->kind != header->kind || again->counter != header->counter ||
        !again->payload.empty()) {
      __builtin_trap();
    }
    if (header->payload.size() != size - kMediaHeaderSize) __builtin_trap();
  } else if (size >= kMediaHeaderSize && header.error().kind() == WireError::Kind::Truncated) {
    __builtin_trap();
  }

  // Every reader on the bytes after the header position, whatever the kind says.
  const auto payload = datagram.subspan(std::min(size, kMediaHeaderSize));
  round_trip<uint32_t>(payload, kInputAckSize, read_input_ack,
                       [](uint32_t v, std::span<uint8_t> out) { return write_input_ack(v, out); });
  round_trip<CursorPositionRecord>(
      payload, kCursorPositionSize, read_cursor_position,
      [](const auto& r, std::span<uint8_t> out) { return write_cursor_position(r, out); });
  round_trip<ClockSyncRecord>(
      payload, kClockSyncSize, read_clock_sync,
      [](const auto& r, std::span<uint8_t> out) { return write_clock_sync(r, out); });
  round_trip<VideoPacketHeader>(
      payload, kVideoPacketHeaderSize, read_video_packet_header,
      [](const auto& h, std::span<uint8_t> out) { return write_video_packet_header(h, out); });
  return 0;
}
