#include "velm/proto/quoted_text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "velm/proto/utf8.hpp"

namespace velm::proto {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string quoted_debug_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const std::optional<char32_t> scalar = next_utf8_scalar(text, pos);
    if (!scalar) {
      out += kReplacement;
      ++pos;
      continue;
    }
    switch (*scalar) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (is_control(*scalar)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(*scalar));
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace velm::proto
