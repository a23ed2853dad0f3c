#include "support/link_conditions.hpp"

#include <algorithm>

namespace velm::net::testing {

bool LinkDirection::chance(double p) {
  if (p <= 0) return false;
  if (p >= 1) return true;
  return static_cast<double>(random_() >> 11) * 0x1.0p-53 < p;
}

LinkClock::duration LinkDirection::serialisation(size_t bytes) const {
  const auto nanos = static_cast<int64_t>(bytes) * 1'000'000'000 /
                     static_cast<int64_t>(conditions_.rate_bytes_per_second);
  return std::chrono::duration_cast<LinkClock::duration>(std::chrono::nanoseconds(nanos));
}

std::vector<LinkClock::time_point> LinkDirection::offer(size_t bytes, LinkClock::time_point now) {
  ++counters_.offered;
  // The random draws come in the same order for every datagram, whatever the outcome, so one
  // seed gives one sequence of decisions.
  const bool lost = chance(conditions_.loss);
  const bool held_back = chance(conditions_.reorder);
  const bool doubled = chance(conditions_.duplicate);
  const uint64_t window =
      static_cast<uint64_t>(std::max<int64_t>(conditions_.reorder_window.count(), 1));
  const auto extra = std::chrono::microseconds(1 + static_cast<int64_t>(random_() % window));

  LinkClock::time_point sent = now;
  if (conditions_.rate_bytes_per_second > 0) {
    const LinkClock::time_point start = std::max(now, busy_until_);
    // What still waits for the rate limit, in bytes, when this datagram arrives.
    const auto waiting = std::chrono::duration_cast<std::chrono::nanoseconds>(start - now);
    const auto backlog =
        static_cast<uint64_t>(waiting.count()) * conditions_.rate_bytes_per_second / 1'000'000'000;
    if (conditions_.queue_limit_bytes > 0 && backlog + bytes > conditions_.queue_limit_bytes) {
      ++counters_.queue_drops;
      return {};
    }
    busy_until_ = start + serialisation(bytes);
    sent = busy_until_;
  }
  // Lost on the wire, after it took its turn at the rate limit.
  if (lost) {
    ++counters_.lost;
    return {};
  }
  LinkClock::time_point arrival = sent + conditions_.delay;
  if (held_back) {
    ++counters_.reordered;
    arrival += extra;
  }
  std::vector<LinkClock::time_point> arrivals{arrival};
  if (doubled) {
    ++counters_.duplicated;
    arrivals.push_back(arrival + std::chrono::microseconds(1));
  }
  counters_.delivered += arrivals.size();
  return arrivals;
}

}  // namespace velm::net::testing
