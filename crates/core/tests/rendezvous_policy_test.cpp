#include "velm/core/rendezvous/rendezvous_policy.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velm::core {
namespace {

using namespace std::chrono_literals;

// Always draws the lowest or the highest value allowed, so both ends of the jitter show.
RandomRange draw_low() {
  return [](uint64_t low, uint64_t) -> velm::expected<uint64_t, net::CryptoError> { return low; };
}
RandomRange draw_high() {
  return [](uint64_t, uint64_t high) -> velm::expected<uint64_t, net::CryptoError> { return high; };
}
RandomRange draw_fails() {
  return [](uint64_t, uint64_t) -> velm::expected<uint64_t, net::CryptoError> {
    return velm::unexpected(net::CryptoError(net::CryptoError::Random{"down"}));
  };
}

TEST(RendezvousPolicy, BackoffScheduleDoublesToThirtySecondsWithinAQuarterOfJitter) {
  const RendezvousTimings timings;
  const std::vector<Millis> bases = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  Backoff low{timings.initial_backoff};
  Backoff high{timings.initial_backoff};
  for (Millis base : bases) {
    const WaitPlan at_low = plan_wait(AttemptOutcome::backoff(), 100ms, low, timings, draw_low());
    const WaitPlan at_high =
        plan_wait(AttemptOutcome::backoff(), 100ms, high, timings, draw_high());
    EXPECT_EQ(at_low.delay, base);
    EXPECT_EQ(at_high.delay, base + base / 4);
    ASSERT_TRUE(at_high.status);
    EXPECT_EQ(*at_high.status, RendezvousStatus::offline(at_high.delay));
    EXPECT_FALSE(at_high.end_sessions);
    EXPECT_FALSE(at_high.end_task);
  }
}

TEST(RendezvousPolicy, LongAttemptResetsTheBackoffFirst) {
  const RendezvousTimings timings;
  Backoff backoff{16s};
  WaitPlan plan = plan_wait(AttemptOutcome::backoff(), 90s, backoff, timings, draw_low());
  EXPECT_EQ(plan.delay, 1s);
  EXPECT_EQ(backoff.base, 2s);
  // Exactly the limit is not "more than" it.
  backoff.base = 16s;
  plan = plan_wait(AttemptOutcome::backoff(), 60s, backoff, timings, draw_low());
  EXPECT_EQ(plan.delay, 16s);
}

TEST(RendezvousPolicy, EachOutcomeHasItsStatusWaitAndAction) {
  const RendezvousTimings timings;
  struct Case {
    AttemptOutcome outcome;
    std::optional<RendezvousStatus> status;
    Millis delay;
    bool end_sessions;
    bool end_task;
  };
  const Case cases[] = {
      {AttemptOutcome::retry_after(1s), RendezvousStatus::offline(1s), 1s, false, false},
      {AttemptOutcome::retry_after(9s), RendezvousStatus::offline(9s), 9s, false, false},
      {AttemptOutcome::retry_after(200ms), RendezvousStatus::offline(1s), 1s, false, false},
      {AttemptOutcome::blocked(), RendezvousStatus::blocked(), 300s, true, false},
      {AttemptOutcome::update_required(), RendezvousStatus::update_required(), 3600s, false, false},
      {AttemptOutcome::stop(), std::nullopt, 0ms, false, true},
  };
  for (const Case& c : cases) {
    Backoff backoff{4s};
    const WaitPlan plan = plan_wait(c.outcome, 1s, backoff, timings, draw_high());
    SCOPED_TRACE(static_cast<int>(c.outcome.kind));
    EXPECT_EQ(plan.status, c.status);
    EXPECT_EQ(plan.delay, c.delay);
    EXPECT_EQ(plan.end_sessions, c.end_sessions);
    EXPECT_EQ(plan.end_task, c.end_task);
    EXPECT_EQ(backoff.base, 4s) << "only Backoff advances the back-off";
  }
}

TEST(RendezvousPolicy, RefusalReasonsMapToOutcomes) {
  const RendezvousTimings timings;
  struct Case {
    int32_t reason;
    uint32_t retry_after_ms;
    AttemptOutcome outcome;
    bool forget;
    proto::RegisterRejectReason::Value read_as;
  };
  const Case cases[] = {
      {2, 0, AttemptOutcome::retry_after(1s), true, proto::RegisterRejectReason::KeyMismatch},
      {2, 9000, AttemptOutcome::retry_after(1s), true, proto::RegisterRejectReason::KeyMismatch},
      {3, 9000, AttemptOutcome::blocked(), false, proto::RegisterRejectReason::Blocked},
      {4, 0, AttemptOutcome::update_required(), false,
       proto::RegisterRejectReason::UnsupportedVersion},
      {5, 500, AttemptOutcome::retry_after(2s), false, proto::RegisterRejectReason::RateLimited},
      {5, 9000, AttemptOutcome::retry_after(9s), false, proto::RegisterRejectReason::RateLimited},
      {6, 2001, AttemptOutcome::retry_after(2001ms), false,
       proto::RegisterRejectReason::ServerBusy},
      {1, 0, AttemptOutcome::retry_after(2s), false, proto::RegisterRejectReason::BadSignature},
      {0, 0, AttemptOutcome::retry_after(2s), false, proto::RegisterRejectReason::Unspecified},
      {9, 0, AttemptOutcome::retry_after(2s), false, proto::RegisterRejectReason::Unspecified},
      {-1, 3000, AttemptOutcome::retry_after(3s), false, proto::RegisterRejectReason::Unspecified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const RejectionPlan plan = plan_register_rejected(c.reason, c.retry_after_ms, timings);
    EXPECT_EQ(plan.outcome, c.outcome);
    EXPECT_EQ(plan.forget_device_id, c.forget);
    EXPECT_EQ(plan.reason, c.read_as);
  }
}

TEST(RendezvousPolicy, JitterDrawsUpToAQuarterOfWholeMilliseconds) {
  std::vector<std::pair<uint64_t, uint64_t>> asked;
  RandomRange recording = [&](uint64_t low,
                              uint64_t high) -> velm::expected<uint64_t, net::CryptoError> {
    asked.emplace_back(low, high);
    return high;
  };
  EXPECT_EQ(jittered_delay(1003ms, recording), 1003ms + 250ms);
  EXPECT_EQ(jittered_delay(3ms, recording), 3ms);
  EXPECT_EQ(jittered_delay(std::chrono::duration_cast<Millis>(1999us), recording), 1ms);
  EXPECT_EQ(asked, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 250}, {0, 0}, {0, 0}}));
  EXPECT_EQ(jittered_delay(30s, draw_fails()), 30s);
}

TEST(RendezvousPolicy, StripPortTakesTheHostBeforeTheLastColon) {
  struct Case {
    std::string_view server;
    std::string_view host;
  };
  const Case cases[] = {
      {"rv.example.net:7700", "rv.example.net"},
      {"host", "host"},
      {"127.0.0.1:1", "127.0.0.1"},
      {"[::1]:7700", "[::1]"},
      {":7700", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_port(c.server), c.host) << c.server;
}

TEST(RendezvousPolicy, StatusAndErrorTexts) {
  EXPECT_EQ(RendezvousStatus::offline(1500ms).debug_text(), "Offline(1500 ms)");
  EXPECT_EQ(RendezvousStatus::online(123456789).debug_text(), "Online(123456789)");
  EXPECT_EQ(AttemptError("resolving host", "no port").message(), "resolving host: no port");
  EXPECT_EQ(AttemptError("rendezvous handshake timed out").message(),
            "rendezvous handshake timed out");
}

}  // namespace
}  // namespace velm::core
