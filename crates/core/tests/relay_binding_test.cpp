#include "velm/core/path/relay_binding.hpp"
#include "velm/base/log.hpp"

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <asio/thread_pool.hpp>

#include "support/fake_relay.hpp"
#include "support/loopback_core.hpp"
#include "velm/net/async/watch.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeRelay;

UdpEndpoint v4(const char* ip, uint16_t port) {
  return UdpEndpoint(asio::ip::make_address_v4(ip), port);
}

TEST(RelayBackoff, GrowsByHalfUpToTheCap) {
  std::vector<std::chrono::microseconds> sleeps{100ms};
  while (sleeps.size() < 7) sleeps.push_back(next_relay_backoff(sleeps.back(), 500ms));
  const std::vector<std::chrono::microseconds> expected = {100ms, 150ms, 225ms, 337500us,
                                                           500ms, 500ms, 500ms};
  EXPECT_EQ(sleeps, expected);
  EXPECT_EQ(next_relay_backoff(std::chrono::microseconds::max(), 500ms), 500ms);
}

TEST(RelayBindStatus, NumbersOutsideTheEnumerationCountAsUnspecified) {
  struct Case {
    int32_t number;
    proto::RelayBindStatus::Value status;
  };
  const std::vector<Case> cases = {
      {0, proto::RelayBindStatus::Unspecified}, {1, proto::RelayBindStatus::WaitingForPeer},
      {2, proto::RelayBindStatus::Paired},      {6, proto::RelayBindStatus::Revoked},
      {7, proto::RelayBindStatus::Unspecified}, {9, proto::RelayBindStatus::Unspecified},
      {-1, proto::RelayBindStatus::Unspecified}};
  for (const Case& c : cases) EXPECT_EQ(relay_bind_status(c.number), c.status) << c.number;
}

TEST(RelayOutcome, TextNamesTheMemberAndTheRelay) {
  EXPECT_EQ(RelayOutcome().text(), "Pending");
  EXPECT_EQ(RelayOutcome(RelayOutcome::Bound{v4("198.51.100.20", 3478)}).text(),
            "Bound(198.51.100.20:3478)");
  EXPECT_EQ(RelayOutcome(RelayOutcome::Unavailable{}).text(), "Unavailable");
  EXPECT_EQ(RelayOutcome(RelayOutcome::Bound{v4("198.51.100.20", 3478)}).bound_relay(),
            v4("198.51.100.20", 3478));
  EXPECT_FALSE(RelayOutcome().bound_relay().has_value());
}

// When each try starts, counted from the task's start, for a relay that never answers: a try
// waits `answer_wait`, then sleeps the current back-off.
std::vector<std::chrono::microseconds> silent_relay_tries(const RelayTimings& t) {
  std::vector<std::chrono::microseconds> starts;
  std::chrono::microseconds at{0};
  std::chrono::microseconds backoff = t.first_backoff;
  while (at < t.deadline) {
    starts.push_back(at);
    at += t.answer_wait + backoff;
    backoff = next_relay_backoff(backoff, t.backoff_cap);
  }
  return starts;
}

TEST(RelayBackoff, SilentRelayGetsThirteenTriesInTenSeconds) {
  const std::vector<std::chrono::microseconds> starts = silent_relay_tries(RelayTimings{});
  ASSERT_EQ(starts.size(), 13u);
  const std::vector<std::chrono::microseconds> first = {0ms,    500ms,     1050ms,
                                                        1675ms, 2412500us, 3312500us};
  EXPECT_EQ(std::vector(starts.begin(), starts.begin() + 6), first);
  EXPECT_EQ(starts.back(), 9612500us);
}

// Captures what the path module logs, at debug level.
class PathLog {
 public:
  PathLog() : logger_(module_logger("velm_core::path")), level_(logger_->level()) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::debug);
  }
  ~PathLog() {
    logger_->set_level(level_);
    logger_->sinks().pop_back();
  }
  std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum level_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

class RelayBinding : public ::testing::Test {
 protected:
  struct Run {
    std::future<void> done;
    std::optional<net::WatchSender<bool>> stop;
    net::WatchReceiver<RelayOutcome> outcome;
  };

  Run start(const FakeRelay& relay, RelayTimings timings, std::string token = "relay-token") {
    auto [stop_sender, stop_receiver] = net::make_watch(pool_.get_executor(), false);
    auto [outcome_sender, outcome_receiver] = net::make_watch(pool_.get_executor(), RelayOutcome{});
    proto::SignedRelayToken signed_token;
    signed_token.set_token(token);
    signed_token.set_signature("signature");
    auto done =
        asio::co_spawn(pool_,
                       bind_relay(core_.socket(), core_.router(), relay.address(), signed_token,
                                  proto::PeerRole::Controlled, std::move(outcome_sender),
                                  std::move(stop_receiver), timings),
                       asio::use_future);
    return Run{std::move(done), std::move(stop_sender), std::move(outcome_receiver)};
  }

  // Waits until the relay has seen `n` requests.
  static void await_requests(const FakeRelay& relay, std::size_t n) {
    const auto limit = Clock::now() + 10s;
    while (relay.requests().size() < n && Clock::now() < limit) std::this_thread::sleep_for(1ms);
    ASSERT_GE(relay.requests().size(), n);
  }

  static void expect_distinct_nonzero_nonces(const std::vector<FakeRelay::Request>& requests) {
    std::set<uint64_t> nonces;
    for (const auto& r : requests) {
      EXPECT_NE(r.bind.nonce(), 0u);
      nonces.insert(r.bind.nonce());
    }
    EXPECT_EQ(nonces.size(), requests.size()) << "a nonce was reused";
  }

  asio::thread_pool pool_{4};
  testing::LoopbackCore core_{pool_.get_executor()};
};

TEST_F(RelayBinding, PairedAtOnceBindsWithOneRequest) {
  FakeRelay relay(FakeRelay::always(proto::RelayBindStatus::Paired));
  Run run = start(relay, RelayTimings{});
  testing::wait_or_abort(run.done, 5s);

  EXPECT_EQ(run.outcome.borrow(), RelayOutcome(RelayOutcome::Bound{relay.address()}));
  EXPECT_TRUE(run.outcome.is_closed());
  const auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].from, core_.address());
  EXPECT_EQ(requests[0].bind.token().token(), "relay-token");
  EXPECT_EQ(requests[0].bind.token().signature(), "signature");
  EXPECT_EQ(requests[0].bind.role(), proto::PeerRole::Controlled);
  EXPECT_NE(requests[0].bind.nonce(), 0u);
  EXPECT_EQ(core_.router()->relay_bind_waiter_count(), 0u);
}

TEST_F(RelayBinding, WaitingForPeerBacksOffThenBindsOnPaired) {
  FakeRelay relay(FakeRelay::in_turn({1, 1, 1, 1, 2}));
  Run run = start(relay, RelayTimings{});
  testing::wait_or_abort(run.done, 10s);

  EXPECT_EQ(run.outcome.borrow(), RelayOutcome(RelayOutcome::Bound{relay.address()}));
  const auto requests = relay.requests();
  const auto replies = relay.reply_times();
  ASSERT_EQ(requests.size(), 5u);
  ASSERT_EQ(replies.size(), 5u);
  expect_distinct_nonzero_nonces(requests);
  // Between an answer and the next request lies the back-off: never less, and not much more.
  const std::vector<std::chrono::microseconds> sleeps = {100ms, 150ms, 225ms, 337500us};
  for (std::size_t i = 0; i < sleeps.size(); ++i) {
    const auto gap = requests[i + 1].arrived - replies[i];
    EXPECT_GE(gap, sleeps[i]) << i;
    EXPECT_LT(gap, sleeps[i] + 250ms) << i;
  }
}

TEST_F(RelayBinding, SilentRelayIsTriedUntilTheDeadline) {
  // The deadline lies halfway between the sixth try (2425 ms) and the seventh (2925 ms). Late
  // wake-ups add up from try to try, so the margin is wide enough for a loaded machine running
  // under the sanitizers.
  RelayTimings timings;
  timings.deadline = 2675ms;
  timings.answer_wait = 400ms;
  timings.first_backoff = 50ms;
  timings.backoff_cap = 100ms;
  const std::vector<std::chrono::microseconds> starts = silent_relay_tries(timings);
  ASSERT_EQ(starts.size(), 6u);

  FakeRelay relay(FakeRelay::silent());
  const auto begun = Clock::now();
  Run run = start(relay, timings);
  testing::wait_or_abort(run.done, 10s);
  const auto ended = Clock::now();

  EXPECT_EQ(run.outcome.borrow(), RelayOutcome(RelayOutcome::Unavailable{}));
  EXPECT_TRUE(run.outcome.is_closed());
  const auto requests = relay.requests();
  ASSERT_EQ(requests.size(), starts.size());
  expect_distinct_nonzero_nonces(requests);
  // Arrivals are stamped when the relay's thread wakes, so only the time since the start is a
  // strict bound: no try leaves before its moment.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_GE(requests[i].arrived - begun, starts[i]) << i;
  }
  // The seventh try finds the deadline passed.
  EXPECT_GE(ended - begun, 2925ms);
  EXPECT_EQ(core_.router()->relay_bind_waiter_count(), 0u);
}

TEST_F(RelayBinding, RefusalEndsTheBindingWithOneDebugLine) {
  struct Case {
    std::string name;
    std::vector<int32_t> statuses;  // the relay's answers, request by request
    std::string status_name;
  };
  const std::vector<Case> cases = {
      {"Expired on the third request", {1, 1, 4}, "Expired"},
      {"Unspecified", {0}, "Unspecified"},
      {"InvalidToken", {3}, "InvalidToken"},
      {"AtCapacity", {5}, "AtCapacity"},
      {"Revoked", {6}, "Revoked"},
      {"an unknown status 9", {9}, "Unspecified"},
  };
  RelayTimings quick;
  quick.first_backoff = 10ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathLog log;
    FakeRelay relay(FakeRelay::in_turn(c.statuses));
    Run run = start(relay, quick);
    testing::wait_or_abort(run.done, 5s);

    EXPECT_EQ(run.outcome.borrow(), RelayOutcome(RelayOutcome::Unavailable{}));
    EXPECT_TRUE(run.outcome.is_closed());
    EXPECT_EQ(log.text(), "debug relay refused the binding status=" + c.status_name + "\n");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(relay.requests().size(), c.statuses.size()) << "a request after the refusal";
  }
}

TEST_F(RelayBinding, StopLeavesTheOutcomePendingAndClosesTheWatch) {
  enum class Where { WaitingForAnswer, InBackoff };
  struct Case {
    std::string name;
    Where where;
    bool drop_sender;  // else the value becomes true
  };
  const std::vector<Case> cases = {
      {"value true while waiting for an answer", Where::WaitingForAnswer, false},
      {"sender dropped while waiting for an answer", Where::WaitingForAnswer, true},
      {"value true during the back-off", Where::InBackoff, false},
      {"sender dropped during the back-off", Where::InBackoff, true},
  };
  // Long waits, so that only the stop can end them.
  RelayTimings slow;
  slow.answer_wait = 10s;
  slow.first_backoff = 10s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay(c.where == Where::InBackoff ? FakeRelay::in_turn({1}) : FakeRelay::silent());
    Run run = start(relay, slow);
    await_requests(relay, 1);
    if (c.where == Where::InBackoff) {
      const auto limit = Clock::now() + 10s;
      while (relay.reply_times().empty() && Clock::now() < limit) std::this_thread::sleep_for(1ms);
      // The answer has left; give the task a moment to take it and start its back-off.
      std::this_thread::sleep_for(20ms);
    }
    const auto fired = Clock::now();
    if (c.drop_sender) {
      run.stop.reset();
    } else {
      run.stop->send(true);
    }
    ASSERT_EQ(run.done.wait_for(1s), std::future_status::ready);
    EXPECT_LT(Clock::now() - fired, 100ms);
    run.done.get();

    EXPECT_TRUE(run.outcome.borrow().is_pending());
    EXPECT_TRUE(run.outcome.is_closed());
    EXPECT_EQ(relay.requests().size(), 1u);
    EXPECT_EQ(core_.router()->relay_bind_waiter_count(), 0u);
  }
}

TEST_F(RelayBinding, AnswersThatDoNotBelongToTheCurrentTryCompleteNothing) {
  // Each script sends a Paired that must be ignored, then a refusal from the relay: a binding
  // that took the Paired would end Bound.
  struct Case {
    std::string name;
    FakeRelay::Script script;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"a late Paired to the first try, sent after the second request",
       [](std::size_t index, const std::vector<FakeRelay::Request>& requests) {
         if (index == 0) return std::vector<FakeRelay::Reply>{};
         return std::vector<FakeRelay::Reply>{
             {.nonce = requests[0].bind.nonce(), .status = proto::RelayBindStatus::Paired},
             {.nonce = requests[1].bind.nonce(),
              .status = proto::RelayBindStatus::Expired,
              .delay_before = 30ms}};
       },
       2},
      {"a Paired from another address than the relay's",
       [](std::size_t, const std::vector<FakeRelay::Request>& requests) {
         const uint64_t nonce = requests.back().bind.nonce();
         return std::vector<FakeRelay::Reply>{
             {.nonce = nonce, .status = proto::RelayBindStatus::Paired, .from_elsewhere = true},
             {.nonce = nonce, .status = proto::RelayBindStatus::Expired, .delay_before = 30ms}};
       },
       1},
  };
  RelayTimings timings;
  timings.answer_wait = 200ms;
  timings.first_backoff = 20ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay(c.script);
    Run run = start(relay, timings);
    testing::wait_or_abort(run.done, 5s);
    EXPECT_EQ(run.outcome.borrow(), RelayOutcome(RelayOutcome::Unavailable{}));
    EXPECT_EQ(relay.requests().size(), c.requests);
  }
}

TEST_F(RelayBinding, TokenTooLargeForOneDatagramSendsNothing) {
  FakeRelay relay(FakeRelay::always(proto::RelayBindStatus::Paired));
  Run run = start(relay, RelayTimings{}, std::string(1200, 't'));
  testing::wait_or_abort(run.done, 5s);
  EXPECT_EQ(run.outcome.borrow(), RelayOutcome(RelayOutcome::Unavailable{}));
  EXPECT_TRUE(run.outcome.is_closed());
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_EQ(relay.other_datagrams(), 0u);

  // A large token that still fits goes out whole.
  FakeRelay fits(FakeRelay::always(proto::RelayBindStatus::Paired));
  Run bound = start(fits, RelayTimings{}, std::string(1100, 't'));
  testing::wait_or_abort(bound.done, 5s);
  EXPECT_EQ(bound.outcome.borrow(), RelayOutcome(RelayOutcome::Bound{fits.address()}));
  ASSERT_EQ(fits.requests().size(), 1u);
  EXPECT_EQ(fits.requests()[0].bind.token().token().size(), 1100u);
}

}  // namespace
}  // namespace velm::core
