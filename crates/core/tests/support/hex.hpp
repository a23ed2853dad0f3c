// Byte strings written as hexadecimal text in tests, and back.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velm/net/crypto/hex.hpp"

namespace velm::core::testing {

using Bytes = std::vector<uint8_t>;

using net::to_hex;

// Pairs of hex digits; blanks between pairs are ignored. Aborts on anything else so a typo in
// a vector cannot pass silently.
inline Bytes hex(std::string_view text) {
  std::string digits;
  for (const auto word : std::views::split(text, ' ')) {
    if (std::ranges::distance(word) % 2 != 0) std::abort();  // a blank inside a pair
    digits.append(word.begin(), word.end());
  }
  auto bytes = net::from_hex(digits);
  if (!bytes) std::abort();
  return *std::move(bytes);
}

inline std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace velm::core::testing
