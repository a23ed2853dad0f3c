// UTF-16 text of the Windows API as the layer's UTF-8 and back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velm::media::windows_platform {

// UTF-8 of the first `length` units (up to a NUL), by the portable decoding rule.
std::string narrow(const wchar_t* text, size_t length);
// UTF-8 of a NUL-terminated text; empty for null.
std::string narrow(const wchar_t* text);

// UTF-16 of UTF-8 text, NUL-terminated by std::wstring; invalid bytes become U+FFFD.
std::wstring widen(std::string_view text);

}  // namespace velm::media::windows_platform
