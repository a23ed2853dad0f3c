#include "velm/stream/link/clock_sync.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace velm::stream {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min();

proto::ClockSyncRecord response(uint64_t t1, uint64_t t2, uint64_t t3) {
  return proto::ClockSyncRecord{.phase = proto::ClockSyncRecord::kResponse,
                                .probe = 1,
                                .request_sent_us = t1,
                                .request_received_us = t2,
                                .response_sent_us = t3};
}

TEST(ClockSample, OffsetAndRoundTripNeverOverflow) {
  struct Case {
    const char* name;
    uint64_t t1, t2, t3, t4;
    int64_t offset;
    uint64_t rtt;
  };
  const Case cases[] = {
      {"host 3.9 ms ahead", 1000, 5000, 5100, 1300, 3900, 200},
      {"host behind", 10'000, 2000, 2010, 10'050, -8020, 40},
      {"odd sum rounds toward zero", 0, 0, 0, 3, -1, 3},
      {"odd positive sum", 0, 3, 3, 3, 1, 3},
      {"host at the top, viewer at zero", 0, kMaxU64, kMaxU64, 0, kMaxI64, 0},
      {"viewer at the top, host at zero", kMaxU64, 0, 0, kMaxU64, kMinI64, 0},
      {"host answered after the viewer received", 0, 0, 100, 10, 45, 0},
      {"largest round trip", 0, kMaxU64, 0, kMaxU64, 0, kMaxU64},
      {"both clocks at the top", kMaxU64, kMaxU64, kMaxU64, kMaxU64, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clock_sample(response(c.t1, c.t2, c.t3), c.t4), (ClockSample{c.offset, c.rtt}));
  }
}

TEST(ClockSamples, KeepsTheLastSixteenAndTrustsTheSmallestRoundTrip) {
  ClockSamples samples;
  EXPECT_EQ(samples.offset(), std::nullopt);

  for (int i = 1; i <= 17; ++i) {
    samples.add(ClockSample{.offset_us = i, .rtt_us = static_cast<uint64_t>(1000 + i)});
  }
  const auto kept = samples.samples();
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.front().offset_us, 2);
  EXPECT_EQ(kept.back().offset_us, 17);
  // Sample 1 had the smallest round trip but is gone; sample 2 is now the best.
  EXPECT_EQ(samples.offset(), 2);

  samples.add(ClockSample{.offset_us = -40, .rtt_us = 500});
  samples.add(ClockSample{.offset_us = 70, .rtt_us = 500});
  EXPECT_EQ(samples.offset(), -40);  // equal round trips: the older one
}

TEST(GlassToGlassLatency, NeedsAnOffsetAndAPlausibleAge) {
  struct Case {
    const char* name;
    std::optional<int64_t> offset;
    uint64_t now_us;
    uint32_t capture_us;
    std::optional<uint32_t> expected;
  };
  const Case cases[] = {
      {"no clock sample yet", std::nullopt, 50'000, 10'000, std::nullopt},
      {"same clocks", 0, 50'000, 10'000, 40'000},
      {"host clock ahead", 1'000'000, 50'000, 1'010'000, 40'000},
      {"host clock behind", -30'000, 50'000, 5'000, 15'000},
      {"capture in the future", 0, 50'000, 50'001, std::nullopt},
      {"exactly 10 s", 0, 10'000'000, 0, std::nullopt},
      {"just under 10 s", 0, 10'000'000, 1, 9'999'999},
      {"across the 32-bit wrap", 0, (uint64_t{7} << 32) + 100, 0xFFFF'FF00u, 356},
      {"offset beyond 32 bits", int64_t{5} << 32, 50'000, 10'000, 40'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(glass_to_glass_latency(c.offset, c.now_us, c.capture_us), c.expected);
  }
}

TEST(ClockProbe, ComesAtOnceThenEveryHalfSecondForFiveSecondsThenEveryTwo) {
  using namespace std::chrono_literals;
  const media::MediaTimings timings;
  constexpr uint64_t kStart = 3'000'000;
  auto at = [](std::chrono::milliseconds since_start) {
    return kStart + static_cast<uint64_t>(since_start.count()) * 1000;
  };
  struct Case {
    std::optional<std::chrono::milliseconds> last;
    std::chrono::milliseconds now;
    bool due;
  };
  const Case cases[] = {
      {std::nullopt, 0ms, true}, {std::nullopt, 60'000ms, true}, {0ms, 499ms, false},
      {0ms, 500ms, true},        {4'400ms, 4'899ms, false},      {4'400ms, 4'900ms, true},
      {4'600ms, 4'999ms, false}, {4'600ms, 5'100ms, false},      {4'600ms, 6'599ms, false},
      {4'600ms, 6'600ms, true},  {10'000ms, 11'999ms, false},    {10'000ms, 12'000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "last " << (c.last ? c.last->count() : -1) << " now " << c.now.count());
    const std::optional<uint64_t> last = c.last ? std::optional(at(*c.last)) : std::nullopt;
    EXPECT_EQ(clock_probe_due(kStart, last, at(c.now), timings), c.due);
  }
}

}  // namespace
}  // namespace velm::stream
