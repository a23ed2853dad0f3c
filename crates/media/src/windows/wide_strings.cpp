#include "windows/wide_strings.hpp"

#include <climits>
#include <cwchar>
#include <vector>

#include "velm/media/wide_text.hpp"
#include "windows/win_compat.h"

namespace velm::media::windows_platform {

std::string narrow(const wchar_t* text, size_t length) {
  if (text == nullptr) return {};
  // wchar_t is 16 bits here; the units are copied rather than reinterpreted as char16_t.
  std::u16string units(length, u'\0');
  for (size_t i = 0; i < length; ++i) units[i] = static_cast<char16_t>(text[i]);
  return wide_to_string(units);
}

std::string narrow(const wchar_t* text) {
  if (text == nullptr) return {};
  return narrow(text, std::wcslen(text));
}

std::wstring widen(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  const int bytes = static_cast<int>(text.size());
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, nullptr, 0);
  if (units <= 0) return {};
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, wide.data(), units);
  return wide;
}

}  // namespace velm::media::windows_platform
