#include "velm/core/auth/spake2.hpp"

#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/hex.hpp"
#include "support/scalar.hpp"

namespace velm::core::spake2 {
namespace {

using testing::bytes_of;
using testing::hex;
using testing::scalar_from_decimal;
using testing::to_hex;

constexpr std::string_view kX =
    "2611694063369306139794446498317402240796898290761098242657700742213257926693";
constexpr std::string_view kY =
    "7002393159576182977806091886122272758628412261510164356026361256515836884383";

Spake2 start_kat(Side side, std::string_view password = "password") {
  auto s = Spake2::start(side, bytes_of(password), bytes_of("idA"), bytes_of("idB"),
                         scalar_from_decimal(side == Side::A ? kX : kY));
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

TEST(Spake2, KnownAnswerVector) {
  Spake2 a = start_kat(Side::A);
  Spake2 b = start_kat(Side::B);
  EXPECT_EQ(to_hex(a.message()),
            "416fc960df73c9cf8ed7198b0c9534e2e96a5984bfc5edc023fd24dacf371f2af9");
  EXPECT_EQ(to_hex(b.message()),
            "42354e97b88406922b1df4bea1d7870f17aed3dba7c720b313edae315b00959309");
  const Message ma = a.message();
  const Message mb = b.message();
  auto ka = std::move(a).finish(mb);
  auto kb = std::move(b).finish(ma);
  ASSERT_TRUE(ka.has_value());
  ASSERT_TRUE(kb.has_value());
  EXPECT_EQ(to_hex(ka->span()), "712295de7219c675ddd31942184aa26e0a957cf216bc230d165b215047b520c1");
  EXPECT_EQ(to_hex(kb->span()), "712295de7219c675ddd31942184aa26e0a957cf216bc230d165b215047b520c1");
}

TEST(Spake2, RandomScalarsAgreeOnlyOnTheSamePassword) {
  auto run = [](std::string_view pa, std::string_view pb) {
    auto x = Spake2::random_scalar();
    auto y = Spake2::random_scalar();
    EXPECT_TRUE(x.has_value() && y.has_value());
    auto a = Spake2::start(Side::A, bytes_of(pa), bytes_of("idA"), bytes_of("idB"), std::move(*x));
    auto b = Spake2::start(Side::B, bytes_of(pb), bytes_of("idA"), bytes_of("idB"), std::move(*y));
    EXPECT_TRUE(a.has_value() && b.has_value());
    const Message ma = a->message();
    const Message mb = b->message();
    auto ka = std::move(*a).finish(mb);
    auto kb = std::move(*b).finish(ma);
    EXPECT_TRUE(ka.has_value() && kb.has_value());
    return to_hex(ka->span()) == to_hex(kb->span());
  };
  EXPECT_TRUE(run("same", "same"));
  EXPECT_FALSE(run("same", "Same"));
}

TEST(Spake2, RefusesMalformedPeerMessages) {
  const Message good = start_kat(Side::B).message();
  auto with = [&](size_t i, uint8_t v) {
    testing::Bytes m(good.begin(), good.end());
    m[i] = v;
    return m;
  };
  // The good point plus the point of order 2, (0, -1): on the curve, outside the subgroup.
  const testing::Bytes order_two =
      hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  testing::Bytes torsion_mixed(33, 0x42);
  ASSERT_EQ(crypto_core_ed25519_add(torsion_mixed.data() + 1, good.data() + 1, order_two.data()),
            0);
  struct Case {
    const char* name;
    testing::Bytes message;
    FinishError error;
  };
  const Case cases[] = {
      {"32 bytes", testing::Bytes(good.begin(), good.end() - 1), FinishError::WrongLength},
      {"34 bytes",
       [&] {
         testing::Bytes m(good.begin(), good.end());
         m.push_back(0);
         return m;
       }(),
       FinishError::WrongLength},
      {"empty", {}, FinishError::WrongLength},
      {"own side byte", with(0, 0x41), FinishError::WrongSide},
      {"no side byte", with(0, 0x00), FinishError::WrongSide},
      {"not a point", hex("42 ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
       FinishError::InvalidPoint},
      {"identity", hex("42 0100000000000000000000000000000000000000000000000000000000000000"),
       FinishError::InvalidPoint},
      {"outside the subgroup", torsion_mixed, FinishError::InvalidPoint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = start_kat(Side::A).finish(c.message);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), c.error);
  }
}

}  // namespace
}  // namespace velm::core::spake2
