#include "velm/proto/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velm::proto {
namespace {

TEST(Utf8, CountsScalarValuesNotBytesAndEachStrayByteAsOne) {
  struct Case {
    std::string text;
    size_t count;
  };
  const Case cases[] = {
      {"", 0},          {"12345678", 8}, {"éééééé\u00e9", 7},  // two bytes each
      {"e\u0301", 2},    // a combining accent is a character of its own
      {"كلمةسرية", 8},   // Arabic letters
      {"😀😀", 2},         // four bytes each
      {"a\xff\xfe", 3},  // stray bytes
      {"\xe2\x98", 2},   // a truncated sequence: two stray bytes
      {"\xc0\xa0", 2},   // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(count_utf8_scalars(c.text), c.count) << c.text;
}

}  // namespace
}  // namespace velm::proto
