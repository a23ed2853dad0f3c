#include "velm/core/auth/password.hpp"

#include <array>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "auth/nfc.hpp"
#include "support/hex.hpp"

namespace velm::core {
namespace {

using testing::bytes_of;
using testing::hex;
using testing::to_hex;

StretchParameters params(std::string_view salt, uint32_t memory_kib, uint32_t iterations,
                         uint32_t parallelism) {
  return {bytes_of(salt), memory_kib, iterations, parallelism};
}

std::string stretched_hex(std::string_view password, const StretchParameters& p) {
  auto hash = stretch_password(password, p);
  if (!hash) return "error: " + hash.error().debug();
  return to_hex(hash->span());
}

TEST(OneTimePassword, ShapeAlphabetAndUniformSymbols) {
  constexpr int kPasswords = 31 * 100;
  std::map<char, int> counts;
  for (int i = 0; i < kPasswords; ++i) {
    auto text = generate_one_time_password();
    ASSERT_TRUE(text.has_value()) << text.error().message();
    ASSERT_EQ(text->size(), 9u);
    ASSERT_EQ((*text)[4], '-') << *text;
    for (size_t j = 0; j < text->size(); ++j) {
      if (j == 4) continue;
      const char c = (*text)[j];
      ASSERT_NE(kOneTimeAlphabet.find(c), std::string_view::npos) << *text;
      ++counts[c];
    }
  }
  // 800 expected per symbol, standard deviation about 28: a symbol that is never drawn, or a
  // modulo bias towards the first symbols, shows far outside these bounds.
  ASSERT_EQ(counts.size(), 31u);
  for (const auto& [symbol, n] : counts) {
    EXPECT_GT(n, 650) << symbol;
    EXPECT_LT(n, 950) << symbol;
  }
  for (char excluded : std::string_view("ILO01")) EXPECT_EQ(counts.count(excluded), 0u);
}

TEST(StretchPassword, BoundsAreCheckedBeforeAnyWork) {
  struct Case {
    const char* name;
    StretchParameters p;
    bool accepted;
  };
  const std::string s16 = "0123456789abcdef";
  const Case cases[] = {
      {"smallest memory", params(s16, 8192, 1, 1), true},
      {"largest memory", params(s16, 262144, 1, 8), true},
      {"most passes", params(s16, 8192, 10, 1), true},
      {"memory 8191", params(s16, 8191, 1, 1), false},
      {"memory 262145", params(s16, 262145, 1, 1), false},
      {"iterations 0", params(s16, 8192, 0, 1), false},
      {"iterations 11", params(s16, 8192, 11, 1), false},
      {"parallelism 0", params(s16, 8192, 1, 0), false},
      {"parallelism 9", params(s16, 8192, 1, 9), false},
      {"salt 15", params(s16.substr(0, 15), 8192, 1, 1), false},
      {"salt 17", params(s16 + "x", 8192, 1, 1), false},
      {"salt empty", params("", 8192, 1, 1), false},
      // A 4 GiB cost must be refused by the bounds, not attempted.
      {"memory u32 max", params(s16, 0xFFFFFFFF, 1, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hash = stretch_password("secret-password", c.p);
    EXPECT_EQ(hash.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(hash.error(), AuthError(AuthError::BadParameters{}));
      EXPECT_EQ(hash.error().message(), "unacceptable password parameters");
    }
  }
}

TEST(StretchPassword, MatchesTheReferenceImplementation) {
  // Computed once with the reference command-line tool (Debian's `argon2`, Argon2id v1.3):
  //   printf 'K7QM-2XPA' | argon2 velmora-salt-16b -id -v 13 -k 19456 -t 2 -p 1 -l 32 -r
  //   printf 'P\xc3\xa4sswort \xc3\xa9t\xc3\xa9' |
  //       argon2 lanes-eight-salt -id -v 13 -k 8192 -t 1 -p 8 -l 32 -r
  //   printf 'Pa\xef\xbd\x93\xef\xbd\x93' | argon2 fullwidth-salt16 -id -v 13 -k 8192 -t 1 -p 1 -l
  //   32 -r printf 'Pass' | argon2 fullwidth-salt16 -id -v 13 -k 8192 -t 1 -p 1 -l 32 -r
  struct Case {
    const char* name;
    std::string_view password;
    StretchParameters p;
    const char* expected;
  };
  const Case cases[] = {
      {"one lane, credential costs", "K7QM-2XPA", params("velmora-salt-16b", 19456, 2, 1),
       "6aba187bda88d055987afd9911d1dab233160751bd5c8af754569ee6e9f2ed4a"},
      // Typed in decomposed form (a + U+0308, e + U+0301): hashed as its NFC bytes.
      {"eight lanes, decomposed input", "Pa\xcc\x88sswort e\xcc\x81te\xcc\x81",
       params("lanes-eight-salt", 8192, 1, 8),
       "6ef939225c0b6fa94f1f7bb9fc9de5987025524aa1b3aff2f9f6d92e2450194e"},
      {"eight lanes, precomposed input", "P\xc3\xa4sswort \xc3\xa9t\xc3\xa9",
       params("lanes-eight-salt", 8192, 1, 8),
       "6ef939225c0b6fa94f1f7bb9fc9de5987025524aa1b3aff2f9f6d92e2450194e"},
      // NFC applies no compatibility mapping: full-width letters keep their own bytes.
      {"full-width letters", "Pa\xef\xbd\x93\xef\xbd\x93", params("fullwidth-salt16", 8192, 1, 1),
       "da0d8a8daece09f30824bf055d39e2906ab70d6140263938057b95b29de3dd99"},
      {"ascii letters", "Pass", params("fullwidth-salt16", 8192, 1, 1),
       "b77c62593b6a480590f995ec78568e9f4de05712cc7890cea009256a8ed6e0ba"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stretched_hex(c.password, c.p), c.expected);
  }
}

TEST(StretchPassword, RefusesTextThatIsNotUtf8) {
  const std::string_view bad[] = {
      std::string_view("pass\xff", 5),         std::string_view("pass\xc3", 5),
      std::string_view("\xc0\xaf", 2),         std::string_view("\xed\xa0\x80", 3),
      std::string_view("\xf4\x90\x80\x80", 4), std::string_view("a\x80", 2),
  };
  const auto p = params("0123456789abcdef", 8192, 1, 1);
  for (std::string_view text : bad) {
    SCOPED_TRACE(to_hex(bytes_of(text)));
    auto hash = stretch_password(text, p);
    ASSERT_FALSE(hash.has_value());
    EXPECT_EQ(hash.error(), AuthError(AuthError::BadParameters{}));
  }
  // A NUL is a valid code point and takes part like any other.
  EXPECT_NE(stretched_hex(std::string_view("ab\0c", 4), p), stretched_hex("ab", p));
  EXPECT_NE(stretched_hex(std::string_view("ab\0c", 4), p).substr(0, 5), "error");
}

TEST(StretchPassword, RefusesOversizedPasswordBeforeAllocating) {
  const auto p = params("0123456789abcdef", 8192, 1, 1);
  EXPECT_TRUE(stretch_password(std::string(detail::kMaxPasswordBytes, 'a'), p).has_value());
  auto hash = stretch_password(std::string(detail::kMaxPasswordBytes + 1, 'a'), p);
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error(), AuthError(AuthError::BadParameters{}));
}

TEST(Nfc, ComposesReordersAndLeavesCompatibilityFormsAlone) {
  struct Case {
    std::string_view in;
    std::string_view nfc;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"e\xcc\x81", "\xc3\xa9"},                      // e + acute -> U+00E9
      {"\xe2\x84\xab", "\xc3\x85"},                   // ANGSTROM SIGN -> U+00C5 (singleton)
      {"d\xcc\xa3\xcc\x87", "\xe1\xb8\x8d\xcc\x87"},  // dot below before dot above
      {"d\xcc\x87\xcc\xa3", "\xe1\xb8\x8d\xcc\x87"},  // reordered first, then composed
      {"\xe1\x84\x80\xe1\x85\xa1", "\xea\xb0\x80"},   // Hangul L + V -> U+AC00
      {"\xef\xac\x81", "\xef\xac\x81"},               // U+FB01 ligature stays (no NFKC)
      {"\xef\xbc\xa1", "\xef\xbc\xa1"},               // full-width A stays
      {"\xf0\x9f\x94\x91", "\xf0\x9f\x94\x91"},       // 4-byte code point
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_hex(bytes_of(c.in)));
    auto out = detail::normalize_nfc(c.in);
    ASSERT_TRUE(out.has_value());
    const auto view = out->view();
    EXPECT_EQ(std::string(view.begin(), view.end()), c.nfc);
  }
}

TEST(PasswordCredential, MadeWithFreshSaltAndFixedCosts) {
  auto a = make_password_credential("correct horse", kPermanentSlot);
  auto b = make_password_credential("correct horse", kPermanentSlot);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->slot(), kPermanentSlot);
  EXPECT_EQ(a->salt().size(), 16u);
  EXPECT_EQ(a->memory_kib(), 19456u);
  EXPECT_EQ(a->iterations(), 2u);
  EXPECT_EQ(a->parallelism(), 1u);
  EXPECT_NE(to_hex(a->salt()), to_hex(b->salt()));
  EXPECT_NE(to_hex(a->hash()), to_hex(b->hash()));
  // The hash is the stretching of the password with the credential's own parameters.
  EXPECT_EQ(stretched_hex("correct horse", a->parameters()), to_hex(a->hash()));
  // Copies share the hash.
  const PasswordCredential copy = *a;
  EXPECT_EQ(copy.hash().data(), a->hash().data());

  auto bad = make_password_credential(std::string_view("\xff", 1), kOneTimeSlot);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), AuthError(AuthError::BadParameters{}));
}

TEST(PasswordSlots, OneTimeFirstAndNeverTheHash) {
  auto one_time = make_password_credential("ABCD-EFGH", kOneTimeSlot);
  auto permanent = make_password_credential("permanent pw", kPermanentSlot);
  ASSERT_TRUE(one_time.has_value() && permanent.has_value());

  Credentials none;
  EXPECT_TRUE(collect_password_slots(none).empty());

  Credentials only_permanent;
  only_permanent.permanent = *permanent;
  auto collected = collect_password_slots(only_permanent);
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected[0].slot(), kPermanentSlot);

  Credentials both;
  both.permanent = *permanent;
  both.one_time = OneTimePassword{"ABCD-EFGH", *one_time};
  collected = collect_password_slots(both);
  ASSERT_EQ(collected.size(), 2u);
  EXPECT_EQ(collected[0].slot(), kOneTimeSlot);
  EXPECT_EQ(collected[1].slot(), kPermanentSlot);

  // Reversed input keeps its order in the output.
  const std::vector<PasswordCredential> reversed = {collected[1], collected[0]};
  const auto slots = to_password_slots(reversed);
  ASSERT_EQ(slots.size(), 2u);
  for (size_t i = 0; i < slots.size(); ++i) {
    const PasswordCredential& c = reversed[i];
    EXPECT_EQ(slots[i].slot(), c.slot());
    EXPECT_EQ(to_hex(bytes_of(slots[i].salt())), to_hex(c.salt()));
    EXPECT_EQ(slots[i].argon2_memory_kib(), c.memory_kib());
    EXPECT_EQ(slots[i].argon2_iterations(), c.iterations());
    EXPECT_EQ(slots[i].argon2_parallelism(), c.parallelism());
    // The wire form holds nothing of the hash.
    const std::string wire = slots[i].SerializeAsString();
    const std::string hash(reinterpret_cast<const char*>(c.hash().data()), 32);
    EXPECT_EQ(wire.find(hash.substr(0, 8)), std::string::npos);
  }
  // An advertised slot stretches to the credential's hash.
  auto again = stretch_password("permanent pw", slots[0]);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(to_hex(again->span()), to_hex(permanent->hash()));
}

}  // namespace
}  // namespace velm::core
