#include "velm/core/auth/attempt_limiter.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"

namespace velm::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::ManualClock;

AttemptLimiter::PeerKey key(uint8_t n) {
  AttemptLimiter::PeerKey k{};
  k.fill(n);
  return k;
}

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

class AttemptLimiterTest : public ::testing::Test {
 protected:
  ManualClock clock;
  AttemptLimiter limiter{clock.function()};

  std::optional<nanoseconds> remaining(const AttemptLimiter::PeerKey& k,
                                       const asio::ip::address& a) const {
    auto r = limiter.lockout_remaining(k, a);
    if (!r) return std::nullopt;
    EXPECT_FALSE(r->is_forever());
    return r->remaining();
  }
};

TEST_F(AttemptLimiterTest, LockGrowsPerFailureUpToAnHour) {
  const auto k = key(1);
  const auto a = ip("192.0.2.10");
  struct Case {
    uint32_t failure;             // the failure about to be recorded
    std::optional<seconds> lock;  // lock after it
    uint32_t remaining_attempts;  // count_remaining_attempts after it
  };
  const Case cases[] = {
      {1, std::nullopt, 4},   {2, std::nullopt, 3},   {3, std::nullopt, 2},
      {4, std::nullopt, 1},   {5, seconds(60), 0},    {6, seconds(120), 0},
      {7, seconds(240), 0},   {8, seconds(480), 0},   {9, seconds(960), 0},
      {10, seconds(1920), 0}, {11, seconds(3600), 0}, {12, seconds(3600), 0},
      {40, seconds(3600), 0},
  };
  uint32_t recorded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    while (recorded < c.failure) {
      // Let any earlier lock expire first, as the handshake refuses attempts during a lock;
      // spacing failures by over an hour also keeps the global lock out of this test.
      clock.advance(seconds(3601));
      limiter.record_failed_attempt(k, a);
      ++recorded;
    }
    EXPECT_EQ(remaining(k, a), c.lock ? std::optional<nanoseconds>(*c.lock) : std::nullopt);
    EXPECT_EQ(limiter.count_remaining_attempts(k), c.remaining_attempts);
  }
  EXPECT_FALSE(limiter.global_lock());
}

TEST_F(AttemptLimiterTest, LockCountsDownAndExpiresKeepingTheCount) {
  const auto k = key(2);
  const auto a = ip("2001:db8::1");
  for (int i = 0; i < 5; ++i) limiter.record_failed_attempt(k, a);
  clock.advance(seconds(59) + milliseconds(500));
  EXPECT_EQ(remaining(k, a), milliseconds(500));
  clock.advance(milliseconds(500));  // exactly at the end: no longer locked
  EXPECT_EQ(remaining(k, a), std::nullopt);
  EXPECT_EQ(limiter.count_remaining_attempts(k), 0u);
  limiter.record_failed_attempt(k, a);
  EXPECT_EQ(remaining(k, a), seconds(120));
}

TEST_F(AttemptLimiterTest, SharedAddressCountsBothKeysAndLocksBoth) {
  const auto a = ip("198.51.100.7");
  const auto k1 = key(3);
  const auto k2 = key(4);
  for (int i = 0; i < 3; ++i) limiter.record_failed_attempt(k1, a);
  for (int i = 0; i < 2; ++i) limiter.record_failed_attempt(k2, a);
  // The address saw five failures: locked for both keys, each key keeps its own count.
  EXPECT_EQ(remaining(k1, a), seconds(60));
  EXPECT_EQ(remaining(k2, a), seconds(60));
  EXPECT_EQ(limiter.count_remaining_attempts(k1), 2u);
  EXPECT_EQ(limiter.count_remaining_attempts(k2), 3u);
  // The same keys from another address are not locked.
  EXPECT_EQ(remaining(k1, ip("198.51.100.8")), std::nullopt);
  // An IPv4 address and its IPv4-mapped IPv6 form are different records.
  EXPECT_EQ(remaining(k1, ip("::ffff:198.51.100.7")), std::nullopt);
}

TEST_F(AttemptLimiterTest, ReportsTheLongerOfKeyAndAddressLocks) {
  const auto k = key(5);
  const auto a = ip("203.0.113.5");
  const auto b = ip("203.0.113.6");
  for (int i = 0; i < 5; ++i) limiter.record_failed_attempt(k, a);  // key 60 s, a 60 s
  clock.advance(seconds(61));
  limiter.record_failed_attempt(k, b);  // key now 120 s; b has one failure
  for (int i = 0; i < 5; ++i) limiter.record_failed_attempt(key(6), a);  // a: 10 failures
  EXPECT_EQ(remaining(k, a), seconds(1920));
  EXPECT_EQ(remaining(k, b), seconds(120));
}

TEST_F(AttemptLimiterTest, GlobalLockAfter21FailuresWithinTheHour) {
  // Failure 1 lies exactly 3600 s back when failure 21 arrives: it no longer counts.
  limiter.record_failed_attempt(key(100), ip("10.0.0.100"));
  clock.advance(seconds(1));
  for (uint8_t i = 0; i < 19; ++i) {
    EXPECT_EQ(limiter.record_failed_attempt(key(i), ip("10.0.0.1")), i + 2u);
  }
  clock.advance(seconds(3599));
  EXPECT_EQ(limiter.record_failed_attempt(key(50), ip("10.0.0.2")), 20u);
  EXPECT_FALSE(limiter.global_lock());
  EXPECT_EQ(limiter.record_failed_attempt(key(51), ip("10.0.0.3")), 21u);
  EXPECT_TRUE(limiter.global_lock());

  // Every key, even one never seen, is locked forever; no duration arithmetic overflows.
  auto r = limiter.lockout_remaining(key(200), ip("10.9.9.9"));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_forever());
  EXPECT_EQ(r->retry_after_ms(), std::numeric_limits<uint32_t>::max());
  clock.advance(std::chrono::hours(24 * 30));
  EXPECT_TRUE(limiter.lockout_remaining(key(200), ip("10.9.9.9"))->is_forever());

  // A success does not lift it; a reset does.
  limiter.clear_failed_attempts(key(51), ip("10.0.0.3"));
  EXPECT_TRUE(limiter.global_lock());
  limiter.reset_attempt_limiter();
  EXPECT_FALSE(limiter.global_lock());
  EXPECT_EQ(limiter.lockout_remaining(key(200), ip("10.9.9.9")), std::nullopt);
  EXPECT_EQ(limiter.peer_record_count(), 0u);
  EXPECT_EQ(limiter.address_record_count(), 0u);
}

TEST_F(AttemptLimiterTest, SuccessClearsRecordsButKeepsTheLastHour) {
  const auto k = key(7);
  const auto a = ip("192.0.2.77");
  for (int i = 0; i < 20; ++i) limiter.record_failed_attempt(k, a);
  limiter.clear_failed_attempts(k, a);
  EXPECT_EQ(remaining(k, a), std::nullopt);
  EXPECT_EQ(limiter.count_remaining_attempts(k), 5u);
  EXPECT_FALSE(limiter.global_lock());
  limiter.record_failed_attempt(k, a);  // the 21st within the hour
  EXPECT_TRUE(limiter.global_lock());
}

TEST(LockoutRemaining, RetryAfterIsWholeMillisecondsSaturated) {
  struct Case {
    LockoutRemaining lockout;
    uint32_t ms;
  };
  const Case cases[] = {
      {LockoutRemaining::lasting(nanoseconds(0)), 0},
      {LockoutRemaining::lasting(nanoseconds(999'999)), 0},
      {LockoutRemaining::lasting(seconds(60) + nanoseconds(1'999'999)), 60'001},
      {LockoutRemaining::lasting(milliseconds(4'294'967'295LL)), 4'294'967'295u},
      {LockoutRemaining::lasting(milliseconds(4'294'967'296LL)), 4'294'967'295u},
      {LockoutRemaining::lasting(nanoseconds::max()), 4'294'967'295u},
      {LockoutRemaining::forever(), 4'294'967'295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lockout.remaining().count());
    EXPECT_EQ(c.lockout.retry_after_ms(), c.ms);
  }
}

TEST_F(AttemptLimiterTest, MapsStayCappedAndEvictUnlockedRecordsFirst) {
  auto nth_key = [](uint32_t i) {
    AttemptLimiter::PeerKey k{};
    k[0] = static_cast<uint8_t>(i);
    k[1] = static_cast<uint8_t>(i >> 8);
    k[2] = 0xA5;
    return k;
  };
  const auto locked = key(0xEE);
  for (int i = 0; i < 5; ++i) limiter.record_failed_attempt(locked, ip("10.1.1.1"));
  // A flood of single failures from fresh keys and addresses, all within the 60 s lock.
  constexpr uint32_t kFlood = AttemptLimiter::kMaxRecords + 10;
  for (uint32_t i = 0; i < kFlood; ++i) {
    clock.advance(milliseconds(1));
    limiter.record_failed_attempt(nth_key(i),
                                  asio::ip::address(asio::ip::address_v4(0x0A020000u + i)));
  }
  EXPECT_EQ(limiter.peer_record_count(), AttemptLimiter::kMaxRecords);
  EXPECT_EQ(limiter.address_record_count(), AttemptLimiter::kMaxRecords);
  // The locked record stays; the 11 oldest unlocked ones made room.
  EXPECT_EQ(limiter.count_remaining_attempts(locked), 0u);
  EXPECT_EQ(limiter.count_remaining_attempts(nth_key(0)), 5u);
  EXPECT_EQ(limiter.count_remaining_attempts(nth_key(10)), 5u);
  EXPECT_EQ(limiter.count_remaining_attempts(nth_key(11)), 4u);
  EXPECT_EQ(limiter.count_remaining_attempts(nth_key(kFlood - 1)), 4u);
}

}  // namespace
}  // namespace velm::core
