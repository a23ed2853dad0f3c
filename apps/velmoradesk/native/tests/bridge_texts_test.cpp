#include "bridge_texts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace velm::bridge {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

TEST(BridgeTexts, EnumerationTextsWithTheirFallbacks) {
  struct Case {
    std::string_view (*text)(int);
    int number;
    std::string_view expected;
  };
  const Case cases[] = {
      {role_text, 1, "controller"},    {role_text, 2, "controlled"},
      {role_text, 0, "controlled"},    {platform_text, 0, "unknown"},
      {platform_text, 1, "windows"},   {platform_text, 2, "macos"},
      {platform_text, 3, "linux"},     {platform_text, 4, "android"},
      {platform_text, 5, "ios"},       {platform_text, 7, "unknown"},
      {platform_text, -1, "unknown"},  {path_text, 0, "directLan"},
      {path_text, 1, "directLan"},     {path_text, 2, "directIpv6"},
      {path_text, 3, "directPunched"}, {path_text, 4, "relayUdp"},
      {path_text, 5, "relayTcp"},      {path_text, 9, "directLan"},
      {path_text, -3, "directLan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text(c.number), c.expected) << "number " << c.number;
  }
}

TEST(BridgeTexts, ReasonTextsAreMemberNamesLowerCasedFirst) {
  const std::string_view ends[] = {"unspecified",          "localDisconnect", "remoteDisconnect",
                                   "networkLost",          "authFailed",      "rejectedByOwner",
                                   "terminatedByOperator", "timeout",         "internalError",
                                   "protocolMismatch"};
  const std::string_view refusals[] = {
      "unspecified", "targetNotFound", "targetOffline", "targetNotAccepting", "blocked",
      "rateLimited", "timeout",        "selfConnect",   "versionIncompatible"};
  // MethodNotAllowed (7) reads "passwordRequired".
  const std::string_view auth[] = {"unspecified",     "wrongPassword",    "wrongTotp",
                                   "rejectedByOwner", "approvalTimeout",  "lockedOut",
                                   "notAccepting",    "passwordRequired", "ticketInvalid"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(session_end_reason_text(i), ends[i]) << i;
  for (int i = 0; i < 9; ++i) EXPECT_EQ(refusal_reason_text(i), refusals[i]) << i;
  for (int i = 0; i < 9; ++i) EXPECT_EQ(auth_failure_reason_text(i), auth[i]) << i;
  EXPECT_EQ(session_end_reason_text(10), "unspecified");
  EXPECT_EQ(refusal_reason_text(9), "unspecified");
  EXPECT_EQ(auth_failure_reason_text(-1), "unspecified");
}

TEST(BridgeTexts, QualityModeTextsAreExactAndEverythingElseIsAuto) {
  struct Case {
    std::string_view text;
    QualityMode expected;
  };
  const Case cases[] = {
      {"bestSpeed", QualityMode::BestSpeed},
      {"bestQuality", QualityMode::BestQuality},
      {"BESTSPEED", QualityMode::Auto},
      {"auto", QualityMode::Auto},
      {"", QualityMode::Auto},
      {"bestSpeed ", QualityMode::Auto},
  };
  for (const auto& c : cases) EXPECT_EQ(quality_mode(c.text), c.expected) << c.text;
}

TEST(BridgeTexts, BitRateIsKilobitsTruncatedAndSaturatesAt32Bits) {
  struct Case {
    uint64_t bits_per_second;
    uint32_t expected;
  };
  const Case cases[] = {
      {999, 0},
      {1000, 1},
      {12'345'678, 12345},
      {4'294'967'295'999, 4294967295u},
      {4'294'967'296'000, 4294967295u},
      {kU64Max, 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(bitrate_kbps(c.bits_per_second), c.expected);
}

TEST(BridgeTexts, DurationsAreWholeMillisecondsAtAnyPrecision) {
  EXPECT_EQ(duration_ms(std::chrono::duration<double>(1.9999)), 1999u);
  EXPECT_EQ(duration_ms(1999999999ns), 1999u);
  EXPECT_EQ(duration_ms(60s), 60000u);
  EXPECT_EQ(duration_ms(0ns), 0u);
  EXPECT_EQ(duration_ms(-5s), 0u);
  EXPECT_EQ(duration_ms(std::chrono::duration<double>(-0.5)), 0u);
  EXPECT_EQ(duration_ms(std::chrono::duration<double>(std::numeric_limits<double>::quiet_NaN())),
            0u);
  // The largest whole second count that still fits as milliseconds, and the first that does not.
  EXPECT_EQ(duration_ms(std::chrono::seconds(kU64Max / 1000 / 2)), kU64Max / 1000 / 2 * 1000);
  EXPECT_EQ(duration_ms(std::chrono::duration<uint64_t>(kU64Max / 1000 + 1)), kU64Max);
  EXPECT_EQ(duration_ms(std::chrono::duration<uint64_t>(kU64Max)), kU64Max);
  EXPECT_EQ(duration_ms(std::chrono::hours(std::numeric_limits<int64_t>::max())), kU64Max);
  EXPECT_EQ(duration_ms(std::chrono::duration<double>(1e30)), kU64Max);
}

TEST(BridgeTexts, RetryAfterThatDoesNotFitReadsZero) {
  EXPECT_EQ(retry_after_ms(1500ms), 1500u);
  EXPECT_EQ(retry_after_ms(std::chrono::duration<double>(1.5)), 1500u);
  EXPECT_EQ(retry_after_ms(std::chrono::duration<uint64_t>(kU64Max)), 0u);
  EXPECT_EQ(retry_after_ms(-1s), 0u);
}

std::string hex_of(const std::array<uint8_t, 16>& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t byte : id) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

TEST(BridgeTexts, ParseSessionIdReadsPiecesOnCharacterBoundaries) {
  const std::string written = "0aff00112233445566778899aabbccdd";
  struct Case {
    std::string text;
    std::optional<std::string> expected;  // as written, when an ID results
  };
  const Case cases[] = {
      {written, written},
      {"0AFF00112233445566778899AABBCCDD", written},
      // Two junk characters first: one skipped piece, then 16 bytes.
      {"zz" + written, written},
      // 30 and 34 digits: 15 and 17 bytes.
      {written.substr(0, 30), std::nullopt},
      {written + "ee", std::nullopt},
      // An odd tail byte is skipped.
      {written + "e", written},
      // "+a" is the byte 0x0a; "+" with a non-digit is junk.
      {"+aff00112233445566778899aabbccdd", written},
      {"+gff00112233445566778899aabbccdd", std::nullopt},
      // A two-byte character is one skipped piece; one that straddles pieces skips both.
      {"\xC3\xA9" + written, written},
      {"a\xC3\xA9"
       "a" +
           written,
       written},
      {"", std::nullopt},
      {"0aff00112233445566778899aabbccd", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto id = parse_session_id(c.text);
    ASSERT_EQ(id.has_value(), c.expected.has_value()) << c.text;
    if (id) {
      EXPECT_EQ(hex_of(*id), *c.expected) << c.text;
    }
  }
}

TEST(BridgeTexts, AppVersionPartsThatAreNoNumbersCountZero) {
  struct Case {
    std::string_view text;
    AppVersion expected;
  };
  const Case cases[] = {
      {"0.1.0", {0, 1, 0}},
      {"1.x.3", {1, 0, 3}},
      {"2", {2, 0, 0}},
      {"", {0, 0, 0}},
      {"4.5.6.7", {4, 5, 6}},
      {"-1.+2.3", {0, 0, 3}},
      {"99999999999.1.1", {0, 1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(app_version(c.text), c.expected) << c.text;
  EXPECT_EQ(app_version(kLibraryVersion), (AppVersion{0, 1, 0}));
}

}  // namespace
}  // namespace velm::bridge
