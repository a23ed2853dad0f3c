// The viewer's side of input numbering: the unacknowledged events, repeated in every Input
// datagram until the host acknowledges them. Numbering and order are those of
// input_sequence.hpp. Not thread-safe: the input sender holds its window lock around every
// call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "velm/base/expected.hpp"
#include "velm/proto/input.pb.h"
#include "velm/proto/input_sequence.hpp"
#include "velm/proto/wire_error.hpp"

namespace velm::proto {

inline constexpr size_t kMaxUnacknowledgedInputEvents = 48;
inline constexpr size_t kMaxInputDatagramSize = 1400;
inline constexpr size_t kDefaultInputDatagramSize = 1200;

// The size of one Input datagram: the connection's largest datagram, capped at 1400 bytes so
// input stays below common path MTUs, or 1200 when the connection reports none.
size_t input_datagram_capacity(std::optional<size_t> max_datagram_size);

// True when an Input datagram holding `event` alone fits `capacity` bytes, whatever number
// the event gets.
bool input_event_fits_alone(const InputEvent& event, size_t capacity);

// Makes `event` ready for a window of `capacity`-byte datagrams. An event that fits alone is
// returned as it is. A Text that does not is cut between characters (never inside a UTF-8
// sequence) into Text events that each fit, with the same timestamp, in order. Anything else
// that does not fit, a single character that does not fit, and text that is not UTF-8 (which
// the host would refuse, and with it every datagram repeating the event) give an empty list.
// Push and send the pieces one at a time, so that each is sent before a later one can trim it.
std::vector<InputEvent> split_input_event(InputEvent event, size_t capacity);

class InputWindow {
 public:
  explicit InputWindow(uint32_t next_sequence = kFirstInputSequence)
      : next_sequence_(next_sequence) {}

  // Gives `event` the next number and appends it; at more than 48 events the oldest is
  // dropped. An event that split_input_event would not pass as it is (too large for one
  // `capacity`-byte datagram on its own, or with text that is not UTF-8) is refused with
  // false and changes nothing: it never evicts older unacknowledged events (a lost key-up
  // would leave a key held on the host).
  bool push(InputEvent event, size_t capacity);

  // Writes one Input datagram of the window with `counter` into `out`; out.size() is the
  // datagram size. While the window does not fit and holds more than one event, the oldest
  // event is dropped for good. Fails with OutputTooSmall (need = the newest event alone),
  // leaving the window and `out` untouched, when even the newest event alone does not fit.
  // An empty window writes an empty batch.
  velm::expected<size_t, WireError> write_datagram(uint16_t counter, std::span<uint8_t> out);

  // Drops every event numbered `sequence` or earlier; stops at the first later one.
  void acknowledge(uint32_t sequence);

  // The window as one batch: first_sequence is the oldest event's number.
  const InputBatch& batch() const { return batch_; }
  size_t size() const { return static_cast<size_t>(batch_.events_size()); }
  bool empty() const { return batch_.events().empty(); }
  uint32_t next_sequence() const { return next_sequence_; }

 private:
  void drop_oldest(size_t count);

  InputBatch batch_;
  uint32_t next_sequence_;
};

}  // namespace velm::proto
