// The one numbering of input events that the viewer's InputWindow and the host's
// InputAcceptor share.
//
// Event numbers are 32-bit and run on modulo 2^32: the first event of a viewer is 1, and each
// following event is the previous number + 1, so 4294967295 is followed by 0, then 1. The
// number 0 is an ordinary event number after the wrap; "nothing seen yet" is therefore never
// written as 0 but kept as a separate flag. In a batch, events[i] is first_sequence + i modulo
// 2^32, which is exactly how the window numbers them, so a batch that crosses the wrap is read
// with the numbers its sender gave.
//
// Numbers are compared as serial numbers: a is after b when (a - b) modulo 2^32 lies in
// 1 .. 2^31 - 1. Both ends hold far fewer than 2^31 events in flight, so this order is exact.
#pragma once

#include <cstdint>

namespace velm::proto {

inline constexpr uint32_t kFirstInputSequence = 1;

constexpr uint32_t next_input_sequence(uint32_t sequence) { return sequence + 1; }

// The number of events[index] of a batch starting at `first`.
constexpr uint32_t input_sequence_at(uint32_t first, uint64_t index) {
  return static_cast<uint32_t>(first + index);
}

// True when `a` is a later number than `b`.
constexpr bool input_sequence_after(uint32_t a, uint32_t b) {
  const uint32_t distance = a - b;
  return distance != 0 && distance < (uint32_t{1} << 31);
}

}  // namespace velm::proto
