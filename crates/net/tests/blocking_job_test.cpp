#include "velm/net/async/blocking_job.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

namespace velm::net {
namespace {

using namespace std::chrono_literals;

// The thread a job ran on and what it returned, as the awaiting task saw it.
struct Ran {
  JobOutcome<std::thread::id> outcome;
  std::thread::id waiter;
};

class BlockingJob : public ::testing::Test {
 protected:
  ~BlockingJob() override {
    waiter.join();
    blocking.join();
  }

  template <class Job>
  Ran run(Job job) {
    // Executors by value: a coroutine keeps references to its caller's temporaries.
    auto task = [](asio::any_io_executor waiter_ex, asio::any_io_executor pool,
                   Job j) -> asio::awaitable<std::optional<Ran>> {
      auto outcome = co_await run_blocking(waiter_ex, pool, std::move(j));
      co_return Ran{std::move(outcome), std::this_thread::get_id()};
    };
    auto future = asio::co_spawn(waiter, task(waiter.get_executor(), blocking.get_executor(), job),
                                 asio::use_future);
    if (future.wait_for(10s) != std::future_status::ready) std::abort();
    return std::move(*future.get());
  }

  asio::thread_pool waiter{1};
  asio::thread_pool blocking{1};
};

TEST_F(BlockingJob, RunsOnTheBlockingPoolAndHandsTheResultToTheWaiter) {
  const Ran ran = run([] { return std::this_thread::get_id(); });
  ASSERT_TRUE(ran.outcome.has_value());
  EXPECT_NE(*ran.outcome, ran.waiter);
  EXPECT_NE(*ran.outcome, std::this_thread::get_id());
}

TEST_F(BlockingJob, AThrowingJobBecomesItsTextAndAStoppedPoolAnEndWithoutResult) {
  const Ran thrown = run([]() -> std::thread::id { throw std::runtime_error("disk gone"); });
  ASSERT_FALSE(thrown.outcome.has_value());
  EXPECT_EQ(thrown.outcome.error(), "disk gone");

  const Ran other = run([]() -> std::thread::id { throw 7; });
  ASSERT_FALSE(other.outcome.has_value());
  EXPECT_EQ(other.outcome.error(), "the blocking job failed");

  // A pool that stops and goes drops a queued job unrun: the wait ends instead of hanging.
  std::optional<asio::thread_pool> doomed(std::in_place, 1);
  doomed->stop();
  auto job = start_blocking(waiter.get_executor(), doomed->get_executor(),
                            [] { return std::this_thread::get_id(); });
  doomed.reset();
  auto wait = [](OneshotReceiver<JobOutcome<std::thread::id>> receiver)
      -> asio::awaitable<JobOutcome<std::thread::id>> { co_return co_await job_outcome(receiver); };
  auto dropped = asio::co_spawn(waiter, wait(std::move(job)), asio::use_future);
  ASSERT_EQ(dropped.wait_for(10s), std::future_status::ready);
  const auto outcome = dropped.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "the blocking job ended without a result");
}

}  // namespace
}  // namespace velm::net
