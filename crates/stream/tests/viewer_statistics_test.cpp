#include "velm/stream/viewer/viewer_statistics.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace velm::stream {
namespace {

using namespace std::chrono_literals;

TEST(ViewerStatistics, ClosingAPeriodGivesRatesPerSecondOfItsLength) {
  struct Case {
    uint64_t frames;
    uint64_t received_bytes;
    std::chrono::microseconds length;
    float fps;
    uint64_t bitrate_bps;
  };
  const Case cases[] = {
      {60, 125'000, 1'000'000us, 60.0f, 1'000'000},
      {60, 125'000, 1'500'000us, 40.0f, 666'666},  // a slow pass made the period longer
      {0, 0, 1'000'000us, 0.0f, 0},
      {1, 1, 3'000'000us, 1.0f / 3.0f, 2},  // 8 bits over 3 s: 2.67 truncates
      // Bits beyond 64 bits saturate instead of wrapping.
      {0, std::numeric_limits<uint64_t>::max(), 1'000'000us, 0.0f,
       std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) {
    StatisticsPeriod period{.start_us = 5, .frames_presented = c.frames, .latency_samples_us = {}};
    const ViewerStats stats = close_statistics_period(period, {.length = c.length,
                                                               .received_bytes = c.received_bytes,
                                                               .lost_frames = 7,
                                                               .rtt = 12'345us});
    EXPECT_FLOAT_EQ(stats.fps, c.fps) << c.frames << " frames over " << c.length.count();
    EXPECT_EQ(stats.bitrate_bps, c.bitrate_bps) << c.received_bytes;
    EXPECT_EQ(stats.lost_frames, 7u);
    EXPECT_FLOAT_EQ(stats.rtt_ms, 12.345f);
  }
}

TEST(ViewerStatistics, LatencyIsTheUpperMedianOfThePeriodsSamples) {
  struct Case {
    std::vector<uint32_t> samples_us;
    std::optional<float> latency_ms;
  };
  const Case cases[] = {
      {{40'000, 10'000, 30'000, 20'000}, 30.0f},  // even count: the upper one, after sorting
      {{12'300}, 12.3f},                          // a single sample gives itself
      {{5'000, 1'000, 9'000}, 5.0f},
      {{}, std::nullopt},  // no sample: no latency
  };
  for (const auto& c : cases) {
    StatisticsPeriod period{
        .start_us = 0, .frames_presented = 0, .latency_samples_us = c.samples_us};
    const ViewerStats stats = close_statistics_period(period, {.length = 1s});
    ASSERT_EQ(stats.latency_ms.has_value(), c.latency_ms.has_value());
    if (c.latency_ms) {
      EXPECT_FLOAT_EQ(*stats.latency_ms, *c.latency_ms);
    }
  }
}

TEST(ViewerStatistics, PeriodIsDueAfterItsLength) {
  const StatisticsPeriod period{
      .start_us = 1'000'000, .frames_presented = 0, .latency_samples_us = {}};
  EXPECT_FALSE(statistics_period_due(period, 1'999'999, 1s));
  EXPECT_TRUE(statistics_period_due(period, 2'000'000, 1s));
  EXPECT_TRUE(statistics_period_due(period, 9'000'000, 1s));
  EXPECT_FALSE(statistics_period_due(period, 0, 1s));  // a clock behind the start: no time
}

TEST(ViewerStatistics, LatencyTextFallsBackToTheRoundTrip) {
  struct Case {
    std::optional<float> latency_ms;
    float rtt_ms;
    const char* text;
  };
  const Case cases[] = {
      {12.34f, 80.0f, "12.3 ms"},
      {0.0f, 5.0f, "0.0 ms"},
      {std::nullopt, 12.3f, "RTT 12.3 ms"},
      {std::nullopt, 0.0f, "RTT 0.0 ms"},
      {std::nullopt, 1234.56f, "RTT 1234.6 ms"},
  };
  for (const auto& c : cases) {
    ViewerStats stats;
    stats.latency_ms = c.latency_ms;
    stats.rtt_ms = c.rtt_ms;
    EXPECT_EQ(format_latency_text(stats), c.text);
  }
}

TEST(ViewerStatistics, TitleNamesPeerRatesPathAndLoss) {
  // No clock sample yet, no video, a 12.3 ms round trip to a peer on the LAN.
  StatisticsPeriod quiet{.start_us = 0, .frames_presented = 0, .latency_samples_us = {}};
  const ViewerStats idle = close_statistics_period(quiet, {.length = 1s, .rtt = 12'300us});
  EXPECT_EQ(
      viewer_title("VelmoraDesk", "office-pc", idle, path_kind_text(proto::PathKind::DirectLan)),
      "VelmoraDesk \u2014 office-pc \u2014 0 fps \u00b7 RTT 12.3 ms \u00b7 0.0 Mbit/s "
      "\u00b7 DirectLan \u00b7 lost 0");

  ViewerStats busy;
  busy.fps = 59.6f;
  busy.latency_ms = 41.26f;
  busy.bitrate_bps = 15'960'000;
  busy.lost_frames = 3;
  EXPECT_EQ(viewer_title("T", "", busy, path_kind_text(proto::PathKind::RelayTcp)),
            "T \u2014  \u2014 60 fps \u00b7 41.3 ms \u00b7 16.0 Mbit/s \u00b7 RelayTcp "
            "\u00b7 lost 3");
}

TEST(ViewerStatistics, PathTextIsTheMemberName) {
  struct Case {
    int value;
    const char* text;
  };
  const Case cases[] = {{0, "Unspecified"},   {1, "DirectLan"},   {2, "DirectIpv6"},
                        {3, "DirectPunched"}, {4, "RelayUdp"},    {5, "RelayTcp"},
                        {6, "Unspecified"},   {-1, "Unspecified"}};
  for (const auto& c : cases) {
    EXPECT_EQ(path_kind_text(static_cast<proto::PathKind::Value>(c.value)), c.text) << c.value;
  }
}

}  // namespace
}  // namespace velm::stream
