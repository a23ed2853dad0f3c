#include "velm/net/crypto/hex.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velm::net {
namespace {

TEST(Hex, EncodesLowerCaseTwoDigitsPerByte) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "00017f80abff");
  EXPECT_EQ(to_hex(std::string_view("\x0a\xCD", 2)), "0acd");
  EXPECT_EQ(to_hex(std::vector<std::uint8_t>()), "");
}

TEST(Hex, EncodesIntoABufferOnlyWithRoomForTheTerminator) {
  const std::array<std::uint8_t, 3> bytes = {0xde, 0xad, 0x01};
  std::array<char, 7> room{};
  EXPECT_EQ(to_hex_into(bytes, room), "dead01");
  EXPECT_EQ(room[6], '\0');

  std::array<char, 6> short_room{};
  short_room.fill('x');
  EXPECT_EQ(to_hex_into(bytes, short_room), "");
  EXPECT_EQ(std::string(short_room.begin(), short_room.end()), "xxxxxx");  // untouched
}

TEST(Hex, DecodesOnlyEvenRunsOfDigitsOfEitherCase) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  const Case cases[] = {
      {"", std::vector<std::uint8_t>{}},
      {"00ff", std::vector<std::uint8_t>{0x00, 0xff}},
      {"aBcD", std::vector<std::uint8_t>{0xab, 0xcd}},
      {"0", std::nullopt},                    // odd length
      {"0g", std::nullopt},                   // not a digit
      {"00 ff", std::nullopt},                // blanks are not skipped
      {"+1", std::nullopt},                   // a sign is not a digit
      {"0:", std::nullopt},                   // the character after '9'
      {"@A", std::nullopt},                   // the character before 'A'
      {"\xc3\xa9", std::nullopt},             // non-ASCII
      {std::string("0\0", 2), std::nullopt},  // an embedded NUL ends nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_hex(c.text), c.bytes) << c.text;
  }
}

TEST(Hex, DecodesIntoABufferOfExactlyHalfTheLengthAndZeroesItOnFailure) {
  std::array<std::uint8_t, 2> out = {0x55, 0x55};
  EXPECT_TRUE(from_hex_into("0102", out));
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0x01, 0x02}));
  EXPECT_FALSE(from_hex_into("010203", out));  // longer than the buffer
  EXPECT_FALSE(from_hex_into("01", out));      // shorter than the buffer
  out = {0x55, 0x55};
  EXPECT_FALSE(from_hex_into("01x2", out));  // fails after writing the first byte
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0, 0}));
}

TEST(Hex, RoundTripsEveryByteValue) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = to_hex(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(from_hex(text), all);
}

}  // namespace
}  // namespace velm::net
