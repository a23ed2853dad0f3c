// The quoted form of a text inside a debugging form, such as the text of Failed("…") or of
// "task 7 panicked with message \"…\"": one rule for every such form, so a reader can always
// tell where the quoted text ends.
#pragma once

#include <string>
#include <string_view>

namespace velm::proto {

// `text` between double quotes. `"` and `\` get a backslash before them; tab, line feed,
// carriage return and NUL read \t, \n, \r and \0; every other control character (U+0001 to
// U+001F, U+007F to U+009F) reads \u{hex} in lower-case hexadecimal without leading zeros.
// Every other character stays as it is. A byte that does not start a well-formed UTF-8
// sequence reads as U+FFFD, so the result is always valid UTF-8. Pure.
std::string quoted_debug_text(std::string_view text);

}  // namespace velm::proto
