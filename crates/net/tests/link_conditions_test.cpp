// The link simulator's rule for one direction: rate limit and drop-tail queue, delay, seeded
// loss, reordering and duplication, checked on fixed clocks.
#include "support/link_conditions.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace velm::net::testing {
namespace {

using namespace std::chrono_literals;
using Arrivals = std::vector<LinkClock::time_point>;

const LinkClock::time_point t0 = LinkClock::time_point() + 1h;

TEST(LinkDirection, RateLimitSpacesDatagramsAndAFullQueueDropsTheTail) {
  LinkConditions c;
  c.delay = 10ms;
  c.rate_bytes_per_second = 1000;  // 100 bytes take 100 ms
  c.queue_limit_bytes = 250;
  LinkDirection link(c, 1);
  struct Step {
    std::chrono::milliseconds at;
    Arrivals expected;
  };
  const Step steps[] = {
      {0ms, {t0 + 110ms}},    // empty queue: sent at once
      {0ms, {t0 + 210ms}},    // 100 bytes wait ahead of it
      {0ms, {}},              // 200 waiting + 100 > 250: dropped
      {150ms, {t0 + 310ms}},  // 50 bytes still waiting
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    EXPECT_EQ(link.offer(100, t0 + s.at), s.expected);
  }
  EXPECT_EQ(link.counters().queue_drops, 1u);
  EXPECT_EQ(link.counters().delivered, 3u);
}

TEST(LinkDirection, LossReorderingAndDuplicationFollowTheirShares) {
  struct Case {
    const char* name;
    LinkConditions conditions;
    uint64_t min_arrivals, max_arrivals;  // of 10'000 datagrams
  };
  LinkConditions none;
  none.delay = 5ms;
  LinkConditions all_lost = none;
  all_lost.loss = 1;
  LinkConditions tenth_lost = none;
  tenth_lost.loss = 0.1;
  LinkConditions all_doubled = none;
  all_doubled.duplicate = 1;
  LinkConditions all_held = none;
  all_held.reorder = 1;
  all_held.reorder_window = 3ms;
  const Case cases[] = {
      {"clean", none, 10'000, 10'000},
      {"all lost", all_lost, 0, 0},
      {"a tenth lost", tenth_lost, 8'800, 9'200},
      {"all duplicated", all_doubled, 20'000, 20'000},
      {"all held back", all_held, 10'000, 10'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkDirection link(c.conditions, 42);
    uint64_t arrivals = 0;
    bool within_window = true;
    for (int i = 0; i < 10'000; ++i) {
      const auto sent = t0 + std::chrono::microseconds(i * 100);
      for (const auto& at : link.offer(1000, sent)) {
        ++arrivals;
        const auto late = at - sent;
        within_window = within_window && late >= c.conditions.delay &&
                        late <= c.conditions.delay + c.conditions.reorder_window + 1us;
      }
    }
    EXPECT_GE(arrivals, c.min_arrivals);
    EXPECT_LE(arrivals, c.max_arrivals);
    EXPECT_TRUE(within_window);
  }
}

TEST(LinkDirection, OneSeedGivesOneSequenceOfDecisions) {
  LinkConditions c;
  c.loss = 0.3;
  c.reorder = 0.3;
  c.reorder_window = 2ms;
  c.duplicate = 0.1;
  LinkDirection a(c, 7), b(c, 7), other(c, 8);
  bool same = true;
  bool differs = false;
  for (int i = 0; i < 1000; ++i) {
    const auto now = t0 + std::chrono::milliseconds(i);
    const Arrivals x = a.offer(500, now);
    same = same && x == b.offer(500, now);
    differs = differs || x != other.offer(500, now);
  }
  EXPECT_TRUE(same);
  EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace velm::net::testing
