#include "velm/core/auth/session_binding.hpp"

#include <array>
#include <set>

#include <gtest/gtest.h>

#include "support/hex.hpp"
#include "velm/core/auth/labels.hpp"
#include "velm/net/crypto/crypto.hpp"

namespace velm::core {
namespace {

using testing::bytes_of;

TEST(VerificationCode, FormatsAsTwoGroupsOfThreeDigits) {
  struct Case {
    uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {0, "000 000"},    {999'999, "999 999"}, {5042, "005 042"},
      {1000, "001 000"}, {1, "000 001"},       {123'456, "123 456"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_sas(c.code), c.text) << c.code;
}

TEST(VerificationCode, DerivedBytesAreLittleEndianModuloAMillion) {
  struct Case {
    std::array<uint8_t, 4> bytes;
    uint32_t code;
  };
  const Case cases[] = {
      {{0x01, 0x00, 0x00, 0x00}, 1},       {{0x40, 0x42, 0x0F, 0x00}, 0},  // 1,000,000
      {{0x3F, 0x42, 0x0F, 0x00}, 999'999},                                 // 999,999
      {{0xFF, 0xFF, 0xFF, 0xFF}, 967'295},                                 // 4,294,967,295
      {{0x00, 0x00, 0x00, 0x01}, 777'216},                                 // 16,777,216
  };
  for (const Case& c : cases) EXPECT_EQ(verification_code_from_bytes(c.bytes), c.code);
}

TEST(VerificationCode, DerivationFromTheBinding) {
  SessionBinding binding{};
  for (size_t i = 0; i < binding.size(); ++i) binding[i] = static_cast<uint8_t>(i);
  // The code is HKDF-SHA256(no salt, binding, the verification-code label) read as above.
  std::array<uint8_t, 4> derived{};
  ASSERT_TRUE(net::hkdf_sha256(std::nullopt, binding, bytes_of(labels::kVerificationCode), derived)
                  .has_value());
  auto code = derive_sas(binding);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, verification_code_from_bytes(derived));
  EXPECT_LT(*code, 1'000'000u);
  // Frozen: the same binding gives the same code on every build and at both ends.
  EXPECT_EQ(format_sas(*code), "127 736");  // bytes 78 8c 68 66

  // Different bindings (different connections) give different codes, bar chance.
  std::set<uint32_t> codes;
  for (uint8_t v = 0; v < 50; ++v) {
    binding.fill(v);
    auto c = derive_sas(binding);
    ASSERT_TRUE(c.has_value());
    codes.insert(*c);
  }
  EXPECT_GE(codes.size(), 49u);
}

}  // namespace
}  // namespace velm::core
