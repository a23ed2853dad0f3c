// Strict decimal parsing for the small text files and fields the system reads.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace velm {

// An unsigned decimal with one optional leading "+" and nothing else: no sign "-", no space,
// no other character. None when the text is empty, holds anything else, or overflows T.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace velm
