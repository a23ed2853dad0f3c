#include "velm/media/wide_text.hpp"

#include <cstdint>

namespace velm::media {

void append_utf8(std::string& out, uint32_t scalar) {
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

namespace {

bool is_high(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string wide_to_string(std::span<const char16_t> buffer) {
  constexpr uint32_t kReplacement = 0xFFFD;
  std::string out;
  for (size_t i = 0; i < buffer.size() && buffer[i] != 0; ++i) {
    const char16_t unit = buffer[i];
    if (is_high(unit)) {
      if (i + 1 < buffer.size() && is_low(buffer[i + 1])) {
        append_utf8(out,
                    0x10000 + ((uint32_t{unit} & 0x3FF) << 10) + (uint32_t{buffer[i + 1]} & 0x3FF));
        ++i;
      } else {
        append_utf8(out, kReplacement);
      }
    } else if (is_low(unit)) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

}  // namespace velm::media
