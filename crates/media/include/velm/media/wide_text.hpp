// Text of the fixed-size UTF-16 buffers that platform APIs fill (adapter descriptions, output
// names, transform names).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velm::media {

// UTF-8 of the units up to the first NUL (all of them when there is none); each unpaired
// surrogate becomes U+FFFD and the unit after it is kept.
std::string wide_to_string(std::span<const char16_t> buffer);

// Appends the UTF-8 form of a Unicode scalar value (the caller has checked it is one).
void append_utf8(std::string& out, uint32_t scalar);

}  // namespace velm::media
