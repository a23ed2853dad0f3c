#include "velm/proto/quoted_text.hpp"

#include <string>

#include <gtest/gtest.h>

#include "velm/proto/utf8.hpp"

namespace velm::proto {
namespace {

TEST(QuotedDebugText, EscapesQuotesBackslashesAndControlsOnly) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"bad session ID", R"("bad session ID")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir\)", R"("C:\\dir\\")"},
      {R"(\")", R"("\\\"")"},  // an escaped quote in the text stays two characters
      {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {"nul\0!"s, R"("nul\0!")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\u0080\u009f", R"("\u{80}\u{9f}")"},  // C1 controls
      // Printable non-ASCII text and the single quote stay as they are.
      {"it's é ☃ كلمة 😀", R"("it's é ☃ كلمة 😀")"},
      {"\u00a0\u2028", "\"\u00a0\u2028\""},  // white space that is no control character
      // Bytes that start no UTF-8 sequence become U+FFFD one by one.
      {"ab\xff", "\"ab\uFFFD\""},
      {"\xc0\xa0", "\"\uFFFD\uFFFD\""},            // overlong
      {"\xe2\x98", "\"\uFFFD\uFFFD\""},            // truncated ☃
      {"\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},  // a surrogate
  };
  for (const auto& c : cases) {
    const std::string quoted = quoted_debug_text(c.text);
    EXPECT_EQ(quoted, c.quoted) << "text of " << c.text.size() << " bytes: " << c.text;
    EXPECT_TRUE(is_valid_utf8(quoted)) << quoted;
  }
}

}  // namespace
}  // namespace velm::proto
