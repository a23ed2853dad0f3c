#include "velm/proto/device_id.hpp"

#include <array>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace velm::proto {

void PrintTo(const DeviceIdError& e, std::ostream* os) {
  static constexpr const char* kNames[] = {"WrongLength", "InvalidCharacter", "LeadingZero",
                                           "BadCheckDigit"};
  *os << kNames[static_cast<int>(e.kind())] << "(" << e.digit_count() << ")";
}

namespace {

using Error = DeviceIdError;

struct ParseCase {
  const char* name;
  std::string text;
  velm::expected<uint64_t, Error> want;
};

velm::expected<uint64_t, Error> parsed(std::string_view text) {
  auto id = parse_device_id(text);
  if (!id) return velm::unexpected(id.error());
  return id->value();
}

TEST(DeviceId, ParseAcceptsDigitSetsAndSeparators) {
  const ParseCase cases[] = {
      {"ascii", "123456786", 123456786},
      {"twelve nines", "999999999999", 999999999999},
      {"smallest", "100000006", 100000006},
      {"spaces", "123 456 786", 123456786},
      {"hyphens", "123-456-786", 123456786},
      {"tab and nbsp", "\t123\u00a0456 786", 123456786},
      {"arabic-indic", "\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0666", 123456786},
      {"extended arabic-indic", "\u06f1\u06f2\u06f3\u06f4\u06f5\u06f6\u06f7\u06f8\u06f6",
       123456786},
      {"full-width", "\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18\uff16", 123456786},
      {"mixed sets",
       "1\u0662\u06f3\uff14"
       "56786",
       123456786},
      {"isolates", "\u2066123456786\u2069", 123456786},
      {"bidi marks and dashes", "\u200f123\u2010456\u2013786\u200e", 123456786},
      {"embeddings and overrides", "\u202a\u202b\u202c\u202d\u202e123456786", 123456786},
      {"other dashes and isolates",
       "\u2011"
       "123\u2012"
       "456\u2067\u2068"
       "786",
       123456786},
      {"thin, narrow and bom", "\ufeff123\u2009456\u202f786\u061c", 123456786},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.text), c.want) << c.name;
  }
}

TEST(DeviceId, ParseRejectsInOrderOfPrecedence) {
  const auto invalid = velm::unexpected(Error::InvalidCharacter());
  const ParseCase cases[] = {
      {"bad check digit", "123456789", velm::unexpected(Error::BadCheckDigit())},
      {"empty", "", velm::unexpected(Error::WrongLength(0))},
      {"separators only", " -\u2069 ", velm::unexpected(Error::WrongLength(0))},
      {"eight digits", "12345678", velm::unexpected(Error::WrongLength(8))},
      {"thirteen digits", "1234567890123", velm::unexpected(Error::WrongLength(13))},
      {"single zero", "0", velm::unexpected(Error::WrongLength(1))},
      {"leading zero", "012345674", velm::unexpected(Error::LeadingZero())},
      // A leading zero wins over the check digit, a wrong length over a leading zero.
      {"leading zero, bad check", "012345678", velm::unexpected(Error::LeadingZero())},
      {"leading zero, too short", "01234567", velm::unexpected(Error::WrongLength(8))},
      {"letter", "12345678a6", invalid},
      {"plus", "+123456786", invalid},
      {"full stop", "123.456.786", invalid},
      {"line feed", "123456786\n", invalid},
      {"em dash", "123\u2014456786", invalid},
      {"zero-width space", "123\u200b456786", invalid},
      {"outside the BMP", "123456786\U0001F600", invalid},
      {"twenty digits then a letter", "12345678901234567890x", invalid},
      {"letter before too few digits", "x1", invalid},
      // Raw bytes from the bridge that are not UTF-8 never become digits.
      {"NUL", std::string("123456786\0", 10), invalid},
      {"overlong '0' (C0 B0)",
       "\xC0\xB0"
       "23456786",
       invalid},
      {"overlong 3-byte '1'",
       "\xE0\x80\xB1"
       "23456786",
       invalid},
      {"surrogate", "123456786\xED\xA0\x80", invalid},
      {"truncated sequence", "123456786\xD9", invalid},
      {"lone continuation",
       "\x80"
       "123456786",
       invalid},
      {"above U+10FFFF", "123456786\xF4\x90\x80\x80", invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.text), c.want) << c.name;
  }
}

TEST(DeviceId, LongTextCountsEveryDigit) {
  EXPECT_EQ(parsed(std::string(10'000, '7')), velm::unexpected(Error::WrongLength(10'000)));
}

TEST(DeviceId, CheckNumber) {
  struct Case {
    uint64_t value;
    velm::expected<uint64_t, Error> want;
  };
  const Case cases[] = {
      {0, velm::unexpected(Error::WrongLength(1))},
      {12345678, velm::unexpected(Error::WrongLength(8))},
      {1234567890123, velm::unexpected(Error::WrongLength(13))},
      {std::numeric_limits<uint64_t>::max(), velm::unexpected(Error::WrongLength(20))},
      {123456786, 123456786},
      {123456789, velm::unexpected(Error::BadCheckDigit())},
      {DeviceId::kMin, DeviceId::kMin},
      {DeviceId::kMax, DeviceId::kMax},
      {100000000, velm::unexpected(Error::BadCheckDigit())},
  };
  for (const auto& c : cases) {
    auto id = check_device_id(c.value);
    velm::expected<uint64_t, Error> got =
        id ? velm::expected<uint64_t, Error>(id->value()) : velm::unexpected(id.error());
    EXPECT_EQ(got, c.want) << c.value;
  }
}

TEST(DeviceId, CheckAgreesWithParseOnEveryAppendedDigit) {
  // For each prefix exactly one appended digit passes the Damm check, in both functions.
  for (uint64_t prefix : {10000000ull, 12345678ull, 98765432109ull}) {
    int passing = 0;
    for (uint64_t d = 0; d < 10; ++d) {
      const uint64_t value = prefix * 10 + d;
      const bool number_ok = check_device_id(value).has_value();
      EXPECT_EQ(number_ok, parse_device_id(std::to_string(value)).has_value()) << value;
      passing += number_ok;
    }
    EXPECT_EQ(passing, 1) << prefix;
  }
}

TEST(DeviceId, Digits) {
  std::array<uint8_t, 20> scratch{};
  auto zero = device_id_digits(0, scratch);
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0], 0);

  auto max = device_id_digits(std::numeric_limits<uint64_t>::max(), scratch);
  const uint8_t want[] = {1, 8, 4, 4, 6, 7, 4, 4, 0, 7, 3, 7, 0, 9, 5, 5, 1, 6, 1, 5};
  ASSERT_EQ(max.size(), 20u);
  EXPECT_TRUE(std::equal(max.begin(), max.end(), std::begin(want)));

  auto ten = device_id_digits(10, scratch);
  ASSERT_EQ(ten.size(), 2u);
  EXPECT_EQ(ten[0], 1);
  EXPECT_EQ(ten[1], 0);
}

}  // namespace
}  // namespace velm::proto
