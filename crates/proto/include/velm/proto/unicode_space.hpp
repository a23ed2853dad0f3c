// Unicode white space (the White_Space property): the test, trimming and splitting.
#pragma once

#include <string_view>
#include <vector>

namespace velm::proto {

bool is_unicode_space(char32_t c);

// `text` without white space at both ends. A byte that does not start well-formed UTF-8
// (an overlong or truncated form, a stray continuation byte) counts as text, not as space.
std::string_view trim_unicode_space(std::string_view text);

// The non-empty runs between white space; ill-formed bytes count as text as in the trim.
std::vector<std::string_view> split_unicode_space(std::string_view text);

}  // namespace velm::proto
