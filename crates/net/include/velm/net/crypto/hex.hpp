// Hexadecimal text of byte strings: lower-case out, strict in. Built on libsodium's
// constant-time conversions, so secrets may pass through. Re-entrant; nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velm::net {

// Two lower-case digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// Room to_hex_into needs for `size` bytes: two digits each and the NUL libsodium ends with.
constexpr std::size_t hex_capacity(std::size_t size) { return 2 * size + 1; }

// Writes the digits of `bytes` and a NUL into `out` and returns the digits (without the NUL),
// so a secret's text can stay in a buffer the caller wipes. When `out` is smaller than
// hex_capacity(bytes.size()) nothing is written and the result is empty.
std::string_view to_hex_into(std::span<const std::uint8_t> bytes, std::span<char> out);

// Fills `out` from exactly 2 * out.size() digits of either case. Anything else (odd length,
// another length, a blank, a sign, any other character) gives false and leaves `out` zeroed.
bool from_hex_into(std::string_view text, std::span<std::uint8_t> out);

// The bytes of an even number of digits of either case; nothing for any other text.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace velm::net
