// Unsigned LEB128 (protobuf varint) writing, shared by the frame codec and the hand-laid
// length-delimited fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velm::proto::detail {

inline constexpr size_t leb128_size(uint64_t value) {
  size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

inline void append_leb128(uint64_t value, std::vector<uint8_t>& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

}  // namespace velm::proto::detail
