// Splitting and trimming text at Unicode white space (the White_Space property).
#pragma once

#include <string_view>
#include <vector>

namespace velm::core::detail {

bool is_unicode_space(char32_t c);

// `text` without white space at both ends. Precondition: valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

// The non-empty runs between white space. Precondition: valid UTF-8.
std::vector<std::string_view> split_unicode_space(std::string_view text);

}  // namespace velm::core::detail
