// Scalars given in decimal (as published vectors write them) as 32 little-endian bytes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velm/core/auth/spake2.hpp"

namespace velm::core::testing {

inline spake2::Scalar scalar_from_decimal(std::string_view decimal) {
  spake2::Scalar out;
  for (char c : decimal) {
    if (c < '0' || c > '9') std::abort();
    unsigned carry = static_cast<unsigned>(c - '0');
    for (size_t i = 0; i < out.size(); ++i) {
      const unsigned v = out.data()[i] * 10u + carry;
      out.data()[i] = static_cast<uint8_t>(v & 0xFF);
      carry = v >> 8;
    }
    if (carry != 0) std::abort();  // does not fit 256 bits
  }
  return out;
}

}  // namespace velm::core::testing
