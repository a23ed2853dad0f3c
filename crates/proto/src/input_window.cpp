#include "velm/proto/input_window.hpp"

#include <algorithm>

#include <google/protobuf/io/coded_stream.h>

#include "velm/proto/codec.hpp"
#include "velm/proto/input_datagram.hpp"
#include "velm/proto/utf8.hpp"

namespace velm::proto {
namespace {

using google::protobuf::io::CodedOutputStream;

// InputBatch field 1 (first_sequence) at its widest: key byte + 5-byte varint.
constexpr size_t kWidestFirstSequenceField = 1 + 5;

// Bytes an event takes inside a batch: key byte of field 2, length varint, body.
size_t batch_entry_size(size_t event_size) {
  return 1 + CodedOutputStream::VarintSize64(event_size) + event_size;
}

size_t first_sequence_field_size(uint32_t first_sequence) {
  return first_sequence == 0 ? 0 : 1 + CodedOutputStream::VarintSize32(first_sequence);
}

bool text_is_utf8(const InputEvent& event) {
  switch (event.event_case()) {
    case InputEvent::kText:
      return is_valid_utf8(event.text().text());
    case InputEvent::kKey:
      return is_valid_utf8(event.key().text());
    case InputEvent::kPointerMove:
    case InputEvent::kPointerMoveRelative:
    case InputEvent::kPointerButton:
    case InputEvent::kScroll:
    case InputEvent::kTouch:
    case InputEvent::kKeyStateSync:
    case InputEvent::kGlobalAction:
    case InputEvent::kReleaseAll:
    case InputEvent::EVENT_NOT_SET:
      return true;
  }
  __builtin_unreachable();
}

// Datagram size of a Text event holding `length` bytes of text and nothing else but
// `timestamp_us`, numbered at worst.
size_t text_piece_datagram_size(uint64_t timestamp_us, size_t length) {
  const size_t text_message =
      length == 0 ? 0 : 1 + CodedOutputStream::VarintSize64(length) + length;
  const size_t event = (timestamp_us == 0 ? 0 : 1 + CodedOutputStream::VarintSize64(timestamp_us)) +
                       1 + CodedOutputStream::VarintSize64(text_message) + text_message;
  return kMediaHeaderSize + kWidestFirstSequenceField + batch_entry_size(event);
}

}  // namespace

size_t input_datagram_capacity(std::optional<size_t> max_datagram_size) {
  if (!max_datagram_size) return kDefaultInputDatagramSize;
  return std::min(*max_datagram_size, kMaxInputDatagramSize);
}

bool input_event_fits_alone(const InputEvent& event, size_t capacity) {
  const size_t need =
      kMediaHeaderSize + kWidestFirstSequenceField + batch_entry_size(encoded_size(event));
  return need <= capacity;
}

std::vector<InputEvent> split_input_event(InputEvent event, size_t capacity) {
  std::vector<InputEvent> pieces;
  if (!text_is_utf8(event)) return pieces;
  if (input_event_fits_alone(event, capacity)) {
    pieces.push_back(std::move(event));
    return pieces;
  }
  if (event.event_case() != InputEvent::kText) return pieces;

  const std::string& text = event.text().text();
  const uint64_t timestamp_us = event.timestamp_us();
  // Largest text length whose piece fits; the size grows with the length, so search.
  size_t low = 0;
  size_t high = text.size();
  while (low < high) {
    const size_t mid = low + (high - low + 1) / 2;
    if (text_piece_datagram_size(timestamp_us, mid) <= capacity) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  const size_t max_piece = low;

  size_t pos = 0;
  while (pos < text.size()) {
    size_t length = std::min(max_piece, text.size() - pos);
    // Back off to the start of a character: continuation bytes are 10xxxxxx.
    while (length > 0 && pos + length < text.size() &&
           (static_cast<uint8_t>(text[pos + length]) & 0xC0) == 0x80) {
      --length;
    }
    if (length == 0) return {};  // not even one character fits
    InputEvent& piece = pieces.emplace_back();
    piece.set_timestamp_us(timestamp_us);
    piece.mutable_text()->set_text(text.substr(pos, length));
    pos += length;
  }
  return pieces;
}

bool InputWindow::push(InputEvent event, size_t capacity) {
  if (!text_is_utf8(event) || !input_event_fits_alone(event, capacity)) return false;
  if (batch_.events().empty()) batch_.set_first_sequence(next_sequence_);
  *batch_.add_events() = std::move(event);
  next_sequence_ = next_input_sequence(next_sequence_);
  if (size() > kMaxUnacknowledgedInputEvents) drop_oldest(size() - kMaxUnacknowledgedInputEvents);
  return true;
}

velm::expected<size_t, WireError> InputWindow::write_datagram(uint16_t counter,
                                                              std::span<uint8_t> out) {
  const size_t count = size();
  if (count > 0) {
    // Dropping the oldest events until the rest fits keeps the longest run of newest events
    // that fits; find it before touching anything.
    size_t body = 0;
    size_t keep = 0;
    size_t need_alone = 0;
    for (size_t i = count; i-- > 0;) {
      body += batch_entry_size(encoded_size(batch_.events(static_cast<int>(i))));
      const uint32_t first = input_sequence_at(batch_.first_sequence(), i);
      const size_t need = kMediaHeaderSize + first_sequence_field_size(first) + body;
      if (i == count - 1) need_alone = need;
      if (need <= out.size()) keep = count - i;
    }
    if (keep == 0) return velm::unexpected(WireError::OutputTooSmall(need_alone, out.size()));
    drop_oldest(count - keep);
  }
  return encode_input_datagram(counter, batch_, out);
}

void InputWindow::acknowledge(uint32_t sequence) {
  // Only numbers certainly at or before `sequence` go; one exactly half the number space
  // away is ambiguous and stays.
  size_t acknowledged = 0;
  while (acknowledged < size()) {
    const uint32_t number = input_sequence_at(batch_.first_sequence(), acknowledged);
    if (number != sequence && !input_sequence_after(sequence, number)) break;
    ++acknowledged;
  }
  drop_oldest(acknowledged);
}

void InputWindow::drop_oldest(size_t count) {
  if (count == 0) return;
  batch_.mutable_events()->DeleteSubrange(0, static_cast<int>(count));
  // An empty window is an empty batch: first_sequence goes with its first event.
  batch_.set_first_sequence(empty() ? 0 : input_sequence_at(batch_.first_sequence(), count));
}

}  // namespace velm::proto
