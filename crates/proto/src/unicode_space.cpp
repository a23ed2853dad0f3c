#include "velm/proto/unicode_space.hpp"

#include "velm/proto/utf8.hpp"

namespace velm::proto {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// Calls f(begin, end, is_space) for each scalar value of valid UTF-8 `text`.
template <class F>
void for_each_scalar(std::string_view text, F f) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t begin = pos;
    const auto c = next_utf8_scalar(text, pos);
    if (!c) {  // an ill-formed byte is text; move on by one byte
      pos = begin + 1;
      f(begin, pos, false);
      continue;
    }
    f(begin, pos, is_unicode_space(*c));
  }
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  size_t first = text.size();
  size_t last = 0;
  for_each_scalar(text, [&](size_t begin, size_t end, bool space) {
    if (space) return;
    if (first == text.size()) first = begin;
    last = end;
  });
  return first == text.size() ? std::string_view() : text.substr(first, last - first);
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool in_field = false;
  for_each_scalar(text, [&](size_t begin, size_t end, bool space) {
    if (space && in_field) {
      out.push_back(text.substr(start, begin - start));
      in_field = false;
    } else if (!space && !in_field) {
      start = begin;
      in_field = true;
    }
    (void)end;
  });
  if (in_field) out.push_back(text.substr(start));
  return out;
}

}  // namespace velm::proto
