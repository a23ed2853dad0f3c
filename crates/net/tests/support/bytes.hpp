// Byte helpers for tests.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velm/net/crypto/hex.hpp"

namespace velm::net::testing {

using velm::net::to_hex;

// Test data written as hex digits; a typo throws so it cannot pass silently.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  auto bytes = velm::net::from_hex(hex);
  if (!bytes) throw std::invalid_argument("bad hex in test data");
  return *std::move(bytes);
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline std::vector<std::uint8_t> repeat(std::uint8_t value, std::size_t count) {
  return std::vector<std::uint8_t>(count, value);
}

inline std::vector<std::uint8_t> counting(std::uint8_t first, std::size_t count) {
  std::vector<std::uint8_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

}  // namespace velm::net::testing
