#include "velm/net/crypto/crypto.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bytes.hpp"
#include "velm/net/crypto/check_mac.hpp"

namespace velm::net {
namespace {

using testing::bytes_of;
using testing::counting;
using testing::from_hex;
using testing::repeat;
using testing::to_hex;

TEST(Hmac, MatchesRfc4231) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    const char* mac;
  };
  const Case cases[] = {
      {repeat(0x0b, 20), bytes_of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {counting(1, 25), repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeat(0xaa, 131), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeat(0xaa, 131),
       bytes_of("This is a test using a larger than block-size key and a larger than block-size "
                "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_hex(hmac_sha256_parts(c.key, {c.data})), c.mac);
    // The same bytes split into uneven parts (including empty ones) give the same MAC.
    const ByteView all(c.data);
    const std::size_t cut = all.size() / 3;
    EXPECT_EQ(to_hex(hmac_sha256_parts(
                  c.key, {all.first(cut), ByteView(), all.subspan(cut, 1), all.subspan(cut + 1)})),
              c.mac);
  }
}

TEST(Sha256, HashesConcatenatedParts) {
  const auto abc = bytes_of("abc");
  EXPECT_EQ(to_hex(sha256_parts({abc})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto a = bytes_of("a");
  const auto bc = bytes_of("bc");
  EXPECT_EQ(sha256_parts({a, bc}), sha256_parts({abc}));
  EXPECT_EQ(to_hex(sha256_parts(ByteList())),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Hkdf, MatchesRfc5869) {
  struct Case {
    std::optional<std::vector<std::uint8_t>> salt;
    std::vector<std::uint8_t> ikm;
    std::vector<std::uint8_t> info;
    const char* okm;
  };
  const Case cases[] = {
      {counting(0, 13), repeat(0x0b, 22), counting(0xf0, 10),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {counting(0x60, 80), counting(0, 80), counting(0xb0, 80),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41"
       "c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::vector<std::uint8_t>{},
       repeat(0x0b, 22),
       {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      // No salt at all behaves as 32 zero bytes (and as the empty salt above).
      {std::nullopt,
       repeat(0x0b, 22),
       {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      {repeat(0, 32),
       repeat(0x0b, 22),
       {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out(std::string(c.okm).size() / 2);
    std::optional<ByteView> salt;
    if (c.salt) salt = ByteView(*c.salt);
    ASSERT_TRUE(hkdf_sha256(salt, c.ikm, c.info, out).has_value());
    EXPECT_EQ(to_hex(out), c.okm);
  }
}

TEST(Hkdf, OutputLengthLimit) {
  const auto ikm = repeat(1, 32);
  std::vector<std::uint8_t> max(kHkdfMaxOutput);
  ASSERT_TRUE(hkdf_sha256(std::nullopt, ikm, {}, max).has_value());
  // A prefix of the longest output equals the shorter output.
  std::vector<std::uint8_t> short_out(100);
  ASSERT_TRUE(hkdf_sha256(std::nullopt, ikm, {}, short_out).has_value());
  EXPECT_TRUE(std::equal(short_out.begin(), short_out.end(), max.begin()));

  std::vector<std::uint8_t> too_long(kHkdfMaxOutput + 1, 0x5a);
  auto r = hkdf_sha256(std::nullopt, ikm, {}, too_long);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "malformed HKDF output length");
  EXPECT_EQ(too_long, repeat(0x5a, kHkdfMaxOutput + 1));  // nothing written
  EXPECT_TRUE(hkdf_sha256(std::nullopt, ikm, {}, std::span<std::uint8_t>()).has_value());
}

TEST(ConstantTimeEq, ComparesLengthThenEveryByte) {
  const auto a = counting(0, 32);
  auto b = a;
  EXPECT_TRUE(constant_time_eq(a, b));
  EXPECT_FALSE(constant_time_eq(ByteView(a).first(16), a));  // prefix of different length
  b[31] ^= 1;
  EXPECT_FALSE(constant_time_eq(a, b));
  b = a;
  b[0] ^= 0x80;
  EXPECT_FALSE(constant_time_eq(a, b));
  EXPECT_TRUE(constant_time_eq(ByteView(), ByteView()));
}

TEST(Random, FillsBuffersAndDrawsInRange) {
  std::vector<std::uint8_t> a(64), b(64);
  ASSERT_TRUE(fill_random(a).has_value());
  ASSERT_TRUE(fill_random(b).has_value());
  EXPECT_NE(a, b);
  ASSERT_TRUE(fill_random(std::span<std::uint8_t>()).has_value());
  // Larger than one getrandom block.
  std::vector<std::uint8_t> big(1 << 20);
  ASSERT_TRUE(fill_random(big).has_value());
  EXPECT_NE(std::count(big.begin(), big.end(), 0), static_cast<long>(big.size()));

  EXPECT_EQ(random_range(5, 5).value(), 5u);
  auto bad = random_range(7, 3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "malformed random range");
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 600; ++i) {
    auto v = random_range(10, 15);
    ASSERT_TRUE(v.has_value());
    ASSERT_GE(*v, 10u);
    ASSERT_LE(*v, 15u);
    seen.insert(*v);
  }
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_TRUE(random_range(1, ~std::uint64_t{0}).has_value());
}

TEST(Random, RangeRejectsBiasedDrawsAndPassesFullSpaceThrough) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  struct Case {
    std::uint64_t low, high;
    std::vector<std::uint64_t> draws;
    std::uint64_t expected;
    std::size_t draws_used;
  };
  const Case cases[] = {
      // n = 3: limit = 2^64-1 - ((2^64-1) mod 3) = 2^64-1, so only the top value is rejected.
      {0, 2, {kMax, 7}, 1, 2},
      {0, 2, {kMax - 1}, (kMax - 1) % 3, 1},
      // n = 2^63 + 1 (low 0): limit = 2^64-1 - (2^63-2); 2^63+1 and above are rejected.
      {0, std::uint64_t{1} << 63, {(std::uint64_t{1} << 63) + 1, 12}, 12, 2},
      {100, 109, {25}, 105, 1},
      {0, kMax, {0xdeadbeef}, 0xdeadbeef, 1},  // raw draw, no reduction
      {1, kMax, {0}, 1, 1},                    // n = 2^64-1 maps 0 to low
  };
  for (const Case& c : cases) {
    std::size_t used = 0;
    auto r = detail::random_range_with(
        c.low, c.high,
        [&]() -> velm::expected<std::uint64_t, CryptoError> { return c.draws.at(used++); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.expected) << c.low << ".." << c.high;
    EXPECT_EQ(used, c.draws_used) << c.low << ".." << c.high;
  }
  auto failing =
      detail::random_range_with(0, 9, []() -> velm::expected<std::uint64_t, CryptoError> {
        return velm::unexpected(CryptoError(CryptoError::Random{"unexpected situation"}));
      });
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().message(), "system randomness unavailable: unexpected situation");
}

TEST(HexKey, ParsesStrictlyAfterTrimmingWhiteSpace) {
  const std::string digits = "00112233445566778899aabbccddeeff00112233445566778899AaBbCcDdEeFf";
  const auto expected = from_hex(digits);
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {digits, true},
      {"  " + digits + "  ", true},
      {digits + "\n", true},
      {"\t\r\n" + digits + "\r\n", true},
      {"\u00a0\u3000" + digits + "\u2029\u0085", true},  // Unicode white space
      {digits.substr(1), false},                         // 63 digits
      {digits + "0", false},                             // 65 digits
      {digits.substr(0, 62) + "g0", false},
      {"+" + digits.substr(1), false},  // a sign is not a hex digit
      {digits.substr(0, 62) + "-1", false},
      {digits.substr(0, 31) + " " + digits.substr(32), false},  // inner space
      {digits.substr(0, 62) + "\u00e9", false},                 // non-ASCII, 64 bytes
      {"\u200b" + digits, false},  // zero-width space is not white space
      {"", false},
  };
  for (const Case& c : cases) {
    auto r = parse_hex_key(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok && r) {
      EXPECT_EQ(std::vector<std::uint8_t>(r->begin(), r->end()), expected);
    }
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().message(), "malformed hex key");
    }
  }
}

TEST(CheckMac, LayoutsAreBoundToEveryField) {
  const auto key = counting(1, 32);
  const auto session = counting(0x40, 16);
  const Digest request = check_request_mac(key, session, 1, 0x01020304, 0x1122334455667788);
  // The request layout, spelled out.
  std::vector<std::uint8_t> layout(kCheckLabel.begin(), kCheckLabel.end());
  layout.push_back(kCheckRequestTag);
  layout.insert(layout.end(), session.begin(), session.end());
  layout.push_back(1);
  for (std::uint8_t b : {0x04, 0x03, 0x02, 0x01}) layout.push_back(b);
  for (std::uint8_t b : {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}) layout.push_back(b);
  EXPECT_EQ(request, hmac_sha256_parts(key, {layout}));

  const auto ip = from_hex("c0000201");
  const Digest response =
      check_response_mac(key, session, 0x01020304, 0x1122334455667788, ip, 0x1f90);
  std::vector<std::uint8_t> rlayout(kCheckLabel.begin(), kCheckLabel.end());
  rlayout.push_back(kCheckResponseTag);
  rlayout.insert(rlayout.end(), session.begin(), session.end());
  for (std::uint8_t b : {0x04, 0x03, 0x02, 0x01}) rlayout.push_back(b);
  for (std::uint8_t b : {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}) rlayout.push_back(b);
  rlayout.insert(rlayout.end(), ip.begin(), ip.end());
  rlayout.push_back(0x90);
  rlayout.push_back(0x1f);
  EXPECT_EQ(response, hmac_sha256_parts(key, {rlayout}));

  // Each field changes the value.
  std::set<Digest> distinct = {
      request,
      response,
      check_request_mac(key, session, 2, 0x01020304, 0x1122334455667788),
      check_request_mac(key, session, 1, 0x04030201, 0x1122334455667788),
      check_request_mac(key, session, 1, 0x01020304, 0x1122334455667789),
      check_request_mac(counting(2, 32), session, 1, 0x01020304, 0x1122334455667788),
      check_request_mac(key, counting(0x41, 16), 1, 0x01020304, 0x1122334455667788),
      check_response_mac(key, session, 0x01020304, 0x1122334455667788, ip, 0x901f),
      check_response_mac(key, session, 0x01020304, 0x1122334455667788,
                         from_hex("00000000000000000000ffffc0000201"), 0x1f90),
  };
  EXPECT_EQ(distinct.size(), 9u);
  EXPECT_NE(kCheckRequestTag, kCheckResponseTag);
}

}  // namespace
}  // namespace velm::net
