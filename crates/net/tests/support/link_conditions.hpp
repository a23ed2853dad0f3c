// What one direction of a simulated link does to each datagram: a rate limit with a byte
// queue in front of it (drop-tail when full), a one-way delay, seeded random loss, reordering
// within a time window and duplication. A pure rule without I/O: the simulator asks it about
// every datagram in send order and schedules what it answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace velm::net::testing {

using LinkClock = std::chrono::steady_clock;

struct LinkConditions {
  std::chrono::microseconds delay{0};           // one way, added to every datagram
  uint64_t rate_bytes_per_second = 0;           // zero: no rate limit (and no queue)
  size_t queue_limit_bytes = 0;                 // bytes waiting for the rate limit; zero: no limit
  double loss = 0;                              // share of datagrams lost on the wire; 1 loses all
  double reorder = 0;                           // share of datagrams held back...
  std::chrono::microseconds reorder_window{0};  // ...by up to this much, so later ones pass
  double duplicate = 0;                         // share of datagrams delivered twice
};

// What became of the datagrams offered so far.
struct LinkCounters {
  uint64_t offered = 0;
  uint64_t lost = 0;         // random loss
  uint64_t queue_drops = 0;  // arrived at a full queue
  uint64_t reordered = 0;
  uint64_t duplicated = 0;
  uint64_t delivered = 0;  // deliveries scheduled, duplicates included
};

class LinkDirection {
 public:
  LinkDirection(LinkConditions conditions, uint64_t seed)
      : conditions_(conditions), random_(seed) {}

  // The arrival times of a datagram of `bytes` sent at `now`: none when it is lost or the
  // queue is full, two when it is duplicated. `now` must not go backwards between calls.
  std::vector<LinkClock::time_point> offer(size_t bytes, LinkClock::time_point now);

  // New conditions for datagrams offered from now on; ones already queued keep their times.
  void set_conditions(const LinkConditions& conditions) { conditions_ = conditions; }
  const LinkConditions& conditions() const { return conditions_; }
  const LinkCounters& counters() const { return counters_; }

 private:
  // True with probability `p`, from 53 random bits.
  bool chance(double p);
  LinkClock::duration serialisation(size_t bytes) const;

  LinkConditions conditions_;
  std::mt19937_64 random_;
  LinkClock::time_point busy_until_{};  // when the rate limit has sent everything queued
  LinkCounters counters_;
};

}  // namespace velm::net::testing
