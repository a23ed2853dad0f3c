#include "velm/proto/unicode_space.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace velm::proto {
namespace {

TEST(UnicodeSpace, KnowsTheWhiteSpaceCodePointsOnly) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680',
                     U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(is_unicode_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'\b', U'\x0e', U'!', U'\u0084', U'\u180e', U'\u200b', U'\u200c', U'\u2060',
                     U'\ufeff', U'\u3001'}) {
    EXPECT_FALSE(is_unicode_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(UnicodeSpace, TrimsAndSplitsAtWhiteSpaceAndKeepsIllFormedBytesAsText) {
  struct Case {
    std::string text;
    std::string trimmed;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"", "", {}},
      {" \t\r\n", "", {}},
      {"a", "a", {"a"}},
      {"  a b  ", "a b", {"a", "b"}},
      {"\u00a0\u3000x\u2029y\u0085", "x\u2029y", {"x", "y"}},
      {"\u200bz", "\u200bz", {"\u200bz"}},  // zero-width space is not white space
      // An overlong encoding of a space, and a truncated U+3000, are text.
      {"\xc0\xa0z", "\xc0\xa0z", {"\xc0\xa0z"}},
      {" z\xe3\x80", "z\xe3\x80", {"z\xe3\x80"}},
      {"\x80 \xff", "\x80 \xff", {"\x80", "\xff"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode_space(c.text), c.trimmed) << c.text;
    const auto fields = split_unicode_space(c.text);
    EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.end()), c.fields) << c.text;
  }
}

}  // namespace
}  // namespace velm::proto
