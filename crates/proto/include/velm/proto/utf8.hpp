// Strict UTF-8 reading: overlong forms, surrogates, code points above U+10FFFF and
// truncated sequences are all invalid. Allocates nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace velm::proto {

// Decodes the scalar value starting at text[pos] and advances pos past it. Returns nothing
// (pos unchanged) when the bytes there are not a well-formed UTF-8 sequence.
// Precondition: pos < text.size().
std::optional<char32_t> next_utf8_scalar(std::string_view text, size_t& pos);

bool is_valid_utf8(std::string_view text);

// The number of characters (Unicode scalar values) in `text`; a byte that does not start a
// well-formed sequence counts as one.
size_t count_utf8_scalars(std::string_view text);

}  // namespace velm::proto
