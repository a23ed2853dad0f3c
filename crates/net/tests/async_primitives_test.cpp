#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "velm/net/async/channel.hpp"
#include "velm/net/async/detail/run_on_strand.hpp"
#include "velm/net/async/oneshot.hpp"
#include "velm/net/async/select.hpp"
#include "velm/net/async/sleep.hpp"
#include "velm/net/async/task.hpp"
#include "velm/net/async/watch.hpp"

namespace velm::net {
namespace {

using namespace std::chrono_literals;

// Runs `body` as a task on `io` until it ends and returns its result.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> body) {
  auto future = asio::co_spawn(io, std::move(body), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

// Task bodies are plain coroutine functions: a coroutine lambda's captures live in the
// lambda object, which is gone by the time a spawned task runs.
template <class Receiver>
asio::awaitable<void> receive_once(Receiver& rx) {
  co_await rx.receive();
}

asio::awaitable<void> wait_changed(WatchReceiver<int>& rx) { co_await rx.changed(); }

asio::awaitable<void> count_until_closed(UnboundedReceiver<int>& rx, std::atomic<int>& received) {
  for (;;) {
    std::optional<int> value = co_await rx.receive();
    if (!value) break;
    ++received;
  }
}

template <class T>
asio::awaitable<void> counting_end(asio::awaitable<T> inner, int& ended) {
  try {
    co_await std::move(inner);
  } catch (...) {
    ++ended;
    throw;
  }
}

asio::awaitable<void> select_three(UnboundedReceiver<int>& rx, WatchReceiver<int>& wrx,
                                   int& ended) {
  co_await select(counting_end(rx.receive(), ended), counting_end(wrx.changed(), ended),
                  counting_end(sleep_for(10s), ended));
}

// ---- channel ---------------------------------------------------------------------------

TEST(Channel, DeliversInOrderThenEndsWhenEverySenderIsGone) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_channel<int>(io.get_executor());
  auto tx2 = std::make_optional(tx);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE((i % 2 ? tx : *tx2).send(i));
  { auto dropped = std::move(tx); }
  auto got = run(io, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    for (int i = 0; i < 1000; ++i) out.push_back(*co_await rx.receive());
    co_return out;
  }());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i);
  // One sender left: no end yet, the queue is empty.
  EXPECT_FALSE(rx.try_receive().has_value());
  tx2.reset();
  EXPECT_EQ(run(io, rx.receive()), std::nullopt);
}

TEST(Channel, ReceiverWaitsUntilSendFromAnotherThread) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_channel<std::string>(io.get_executor());
  std::thread producer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 100; ++i) tx.send(std::to_string(i));
  });
  auto got = run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto v = co_await rx.receive()) out.push_back(std::move(*v));
    co_return out;
  }());
  producer.join();
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front(), "0");
  EXPECT_EQ(got.back(), "99");
}

TEST(Channel, CloseLetsReceiverDrainThenEnds) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_channel<int>(io.get_executor());
  auto other = tx;
  tx.send(1);
  tx.close();
  EXPECT_FALSE(other.send(2));
  auto copy_after_close = other;  // a copy does not reopen the channel
  EXPECT_FALSE(copy_after_close.send(3));
  EXPECT_TRUE(copy_after_close.is_closed());
  EXPECT_EQ(run(io, rx.receive()), std::optional<int>(1));
  EXPECT_EQ(run(io, rx.receive()), std::nullopt);
}

TEST(Channel, SendFailsOnceReceiverIsDropped) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_channel<std::shared_ptr<int>>(io.get_executor());
  auto value = std::make_shared<int>(7);
  tx.send(value);
  EXPECT_EQ(value.use_count(), 2);
  { auto dropped = std::move(rx); }
  EXPECT_EQ(value.use_count(), 1);  // queued values die with the receiver
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(value));
}

// A plain thread's bounded wait: a value or the end wakes it at once; otherwise it gives up
// after the timeout with the channel still open. The long timeouts only bound a failure.
TEST(Channel, BlockingReceiveOnPlainThreadWakesOnValueOrEndAndOtherwiseTimesOut) {
  asio::io_context io;
  auto [tx, rx] = make_bounded_channel<int>(io.get_executor(), 2);

  EXPECT_EQ(rx.receive_blocking_for(1ms), std::nullopt);
  EXPECT_FALSE(rx.is_closed());

  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(tx.try_send(3), TrySendError::Full);
  EXPECT_EQ(rx.receive_blocking_for(0ms), std::optional<int>(1));
  EXPECT_EQ(rx.receive_blocking_for(0ms), std::optional<int>(2));

  const auto started = std::chrono::steady_clock::now();
  std::thread producer([&sender = tx] {
    std::this_thread::sleep_for(5ms);
    sender.send(4);
  });
  EXPECT_EQ(rx.receive_blocking_for(30s), std::optional<int>(4));
  producer.join();

  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    auto last = std::move(tx);
  });
  EXPECT_EQ(rx.receive_blocking_for(30s), std::nullopt);
  dropper.join();
  EXPECT_TRUE(rx.is_closed());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(Channel, BlockingReceiveWakesOnClose) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_channel<int>(io.get_executor());
  auto keep = tx;
  const auto started = std::chrono::steady_clock::now();
  std::thread closer([&sender = tx] {
    std::this_thread::sleep_for(5ms);
    sender.close();
  });
  EXPECT_EQ(rx.receive_blocking_for(30s), std::nullopt);
  closer.join();
  EXPECT_TRUE(rx.is_closed());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(Channel, DeferredSendQueuesAtOnceAndWakesTheReceiverOnlyOnRelease) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_channel<int>(io.get_executor());
  auto waiting = asio::co_spawn(io, rx.receive(), asio::use_future);
  io.poll();
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::timeout);

  DeferredWake wake = tx.send_deferred(5);
  EXPECT_TRUE(wake.pending());
  io.restart();
  io.poll();
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "woken before the release";

  wake.release();
  EXPECT_FALSE(wake.pending());
  io.restart();
  io.poll();
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::optional<int>(5));

  // Queued at once for a receiver that does not wait; a dropped value leaves nothing to wake.
  DeferredWake second = tx.send_deferred(6);
  EXPECT_EQ(rx.try_receive(), std::optional<int>(6));
  { auto dropped = std::move(rx); }
  EXPECT_FALSE(tx.send_deferred(7).pending());
}

TEST(Channel, CancelledReceiveLosesNothing) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_channel<int>(io.get_executor());
  // The receive loses the race against a short timer; the value sent afterwards must still
  // arrive at the next receive.
  auto first = run(io, [&]() -> asio::awaitable<std::variant<std::optional<int>, std::monostate>> {
    co_return co_await select(rx.receive(), sleep_for(1ms));
  }());
  EXPECT_EQ(first.index(), 1u);
  tx.send(42);
  EXPECT_EQ(run(io, rx.receive()), std::optional<int>(42));
}

TEST(Channel, ReceiveReadyAlongsideAnotherReadyBranchConsumesAtMostOnce) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_channel<int>(io.get_executor());
  auto [tx2, rx2] = make_unbounded_channel<int>(io.get_executor());
  int delivered = 0;
  for (int i = 0; i < 200; ++i) {
    tx.send(i);
    tx2.send(i);
    auto r =
        run(io, [&]() -> asio::awaitable<std::variant<std::optional<int>, std::optional<int>>> {
          co_return co_await select(rx.receive(), rx2.receive());
        }());
    ++delivered;
    // Exactly one of the two values was consumed; the other is still queued.
    EXPECT_EQ(rx.size() + rx2.size(), 1u) << "round " << i;
    rx.try_receive();
    rx2.try_receive();
  }
  EXPECT_EQ(delivered, 200);
}

// ---- watch -------------------------------------------------------------------------------

TEST(Watch, ChangedSeesLatestValueAndEndsWithSender) {
  asio::io_context io;
  auto [tx, rx] = make_watch<int>(io.get_executor(), 0);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 0);
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(run(io, rx.changed()));  // two sends collapse into one change
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_FALSE(rx.has_changed());
  tx.send(3);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.is_closed());
  EXPECT_TRUE(run(io, rx.changed()));  // the last value is still reported
  EXPECT_EQ(rx.borrow(), 3);
  EXPECT_FALSE(run(io, rx.changed()));
}

TEST(Watch, EveryReceiverIsWokenIndependently) {
  asio::io_context io;
  auto [tx, rx] = make_watch<std::string>(io.get_executor(), "a");
  auto rx2 = tx.subscribe();
  auto rx3 = rx;
  EXPECT_EQ(tx.receiver_count(), 3u);
  int woken = 0;
  for (auto* r : {&rx, &rx2, &rx3}) {
    asio::co_spawn(
        io,
        [&woken, r]() -> asio::awaitable<void> {
          bool changed = co_await r->changed();
          if (changed && r->borrow() == "b") ++woken;
        },
        asio::detached);
  }
  io.poll();
  EXPECT_EQ(woken, 0);
  tx.send("b");
  io.restart();
  io.run();
  EXPECT_EQ(woken, 3);
}

TEST(Watch, SendIfModifiedWakesOnlyOnChange) {
  asio::io_context io;
  auto [tx, rx] = make_watch<int>(io.get_executor(), 5);
  EXPECT_FALSE(
      tx.send_if_modified([](int& v) { return v == 6 ? false : (v == 5 ? false : true); }));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send_if_modified([](int& v) {
    v = 6;
    return true;
  }));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 6);
}

TEST(Watch, WaitForReturnsFirstMatchingValueOrNulloptWhenSenderGoes) {
  asio::io_context io;
  auto [tx, rx] = make_watch<int>(io.get_executor(), 0);
  asio::co_spawn(
      io,
      [&tx = tx]() -> asio::awaitable<void> {
        for (int i = 1; i <= 5; ++i) {
          co_await sleep_for(0ms);
          tx.send(i);
        }
      },
      asio::detached);
  EXPECT_EQ(run(io, rx.wait_for([](int v) { return v >= 3; })), std::optional<int>(3));
  auto rx2 = tx.subscribe();
  { auto gone = std::move(tx); }
  EXPECT_EQ(run(io, rx2.wait_for([](int v) { return v > 100; })), std::nullopt);
}

TEST(Watch, CancelledChangedKeepsChangeUnseen) {
  asio::io_context io;
  auto [tx, rx] = make_watch<int>(io.get_executor(), 0);
  auto r = run(io, [&]() -> asio::awaitable<std::variant<bool, std::monostate>> {
    co_return co_await select(rx.changed(), sleep_for(1ms));
  }());
  EXPECT_EQ(r.index(), 1u);
  tx.send(9);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(run(io, rx.changed()));
}

// ---- one-shot ------------------------------------------------------------------------------

TEST(Oneshot, DeliversOnceOrReportsSenderGone) {
  asio::io_context io;
  {
    auto [tx, rx] = make_oneshot<std::string>(io.get_executor());
    asio::post(io, [tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("done")); });
    EXPECT_EQ(run(io, rx.receive()), std::optional<std::string>("done"));
    EXPECT_EQ(run(io, rx.receive()), std::nullopt);  // already taken
  }
  {
    auto [tx, rx] = make_oneshot<int>(io.get_executor());
    asio::post(io, [tx = std::move(tx)] {});  // dropped unsent
    EXPECT_EQ(run(io, rx.receive()), std::nullopt);
  }
  {
    auto [tx, rx] = make_oneshot<int>(io.get_executor());
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
  {
    auto [tx, rx] = make_oneshot<int>(io.get_executor());
    EXPECT_TRUE(tx.send(1));
    EXPECT_FALSE(tx.send(2));  // used up
    EXPECT_EQ(rx.try_receive(), std::optional<int>(1));
  }
}

TEST(Oneshot, CancelledReceiveLeavesValueForNextReceive) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>(io.get_executor());
  auto r = run(io, [&]() -> asio::awaitable<std::variant<std::optional<int>, std::monostate>> {
    co_return co_await select(rx.receive(), sleep_for(1ms));
  }());
  EXPECT_EQ(r.index(), 1u);
  tx.send(5);
  EXPECT_EQ(run(io, rx.receive()), std::optional<int>(5));
}

// ---- select ----------------------------------------------------------------------------------

TEST(Select, FirstBranchWinsAndLosersAreCancelledBeforeReturn) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_channel<int>(io.get_executor());
  bool loser_cancelled = false;
  auto loser = [&]() -> asio::awaitable<int> {
    try {
      co_await sleep_for(10s);
    } catch (const asio::system_error& e) {
      loser_cancelled = e.code() == asio::error::operation_aborted;
      throw;
    }
    co_return 0;
  };
  tx.send(3);
  auto start = std::chrono::steady_clock::now();
  auto r = run(io, [&]() -> asio::awaitable<std::variant<int, std::optional<int>, std::monostate>> {
    co_return co_await select(loser(), rx.receive(), sleep_for(5s));
  }());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), std::optional<int>(3));
  EXPECT_TRUE(loser_cancelled);
}

TEST(Select, RethrowsFirstErrorWhenEveryBranchFails) {
  asio::io_context io;
  auto fail = [](std::string text) -> asio::awaitable<int> {
    co_await sleep_for(0ms);
    throw std::runtime_error(text);
  };
  EXPECT_THROW(
      {
        try {
          run(io, [&]() -> asio::awaitable<std::variant<int, int>> {
            co_return co_await select(fail("first"), fail("second"));
          }());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "first");
          throw;
        }
      },
      std::runtime_error);
}

TEST(Select, AbortingTheTaskCancelsEveryBranchAndLosesNothing) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_channel<int>(io.get_executor());
  auto [wtx, wrx] = make_watch<int>(io.get_executor(), 0);
  int branches_ended = 0;
  auto task = spawn_task(io.get_executor(), select_three(rx, wrx, branches_ended));
  io.poll();
  task.abort();
  io.restart();
  io.run();
  EXPECT_EQ(task.outcome(), std::optional(TaskOutcome::Aborted));
  EXPECT_EQ(branches_ended, 3);
  tx.send(1);
  EXPECT_EQ(rx.try_receive(), std::optional<int>(1));
}

// ---- run_on_strand ---------------------------------------------------------------------------

// Parks until cancelled and records whether the cancellation arrived on `strand`.
asio::awaitable<int> park_recording_strand(asio::strand<asio::any_io_executor> strand,
                                           bool& cancelled_on_strand) {
  asio::steady_timer timer(strand, 10s);
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  state.slot().assign([&](asio::cancellation_type) {
    cancelled_on_strand = strand.running_in_this_thread();
    timer.cancel();
  });
  auto [ec] = co_await timer.async_wait(asio::bind_cancellation_slot(
      asio::cancellation_slot(), asio::experimental::as_tuple(asio::use_awaitable)));
  throw asio::system_error(ec);
}

asio::awaitable<int> answer() { co_return 42; }

TEST(RunOnStrand, CancellationReachesTheTaskOnItsOwnStrand) {
  asio::io_context io;
  auto task_strand = asio::make_strand(io.get_executor());
  EXPECT_EQ(run(io, detail::run_on_strand(task_strand, answer())), 42);

  // The select cancels the losing branch from its own strand; the waits inside the task
  // install their cancellation handlers on the task's strand and rely on it being emitted
  // there.
  bool cancelled_on_strand = false;
  auto r = run(io, [&]() -> asio::awaitable<std::variant<int, std::monostate>> {
    co_return co_await select(
        detail::run_on_strand(task_strand, park_recording_strand(task_strand, cancelled_on_strand)),
        sleep_for(1ms));
  }());
  EXPECT_EQ(r.index(), 1u);
  EXPECT_TRUE(cancelled_on_strand);
}

// ---- tasks ------------------------------------------------------------------------------------

TEST(Task, AbortEndsTaskBlockedOnEachPrimitive) {
  asio::io_context io;
  auto [ctx, crx] = make_unbounded_channel<int>(io.get_executor());
  auto [wtx, wrx] = make_watch<int>(io.get_executor(), 0);
  auto [otx, orx] = make_oneshot<int>(io.get_executor());
  std::vector<TaskHandle> tasks;
  tasks.push_back(spawn_task(io.get_executor(), receive_once(crx)));
  tasks.push_back(spawn_task(io.get_executor(), wait_changed(wrx)));
  tasks.push_back(spawn_task(io.get_executor(), receive_once(orx)));
  tasks.push_back(spawn_task(io.get_executor(), sleep_for(10s)));
  io.poll();
  for (auto& t : tasks) EXPECT_EQ(t.outcome(), std::nullopt);
  for (auto& t : tasks) t.abort();
  io.run();  // returns only because every task ended
  for (auto& t : tasks) EXPECT_EQ(t.outcome(), std::optional(TaskOutcome::Aborted));
  // Nothing was consumed by the aborted waits.
  ctx.send(1);
  EXPECT_EQ(crx.try_receive(), std::optional<int>(1));
}

TEST(Task, JoinReportsEachOutcome) {
  asio::io_context io;
  auto completed = spawn_task(io.get_executor(), sleep_for(0ms));
  auto failed = spawn_task(io.get_executor(), []() -> asio::awaitable<void> {
    co_await sleep_for(0ms);
    throw std::runtime_error("boom");
  }());
  auto aborted = spawn_task(io.get_executor(), sleep_for(10s));
  aborted.abort();
  auto outcomes = run(io, [&]() -> asio::awaitable<std::vector<TaskOutcome>> {
    std::vector<TaskOutcome> out;
    for (auto* t : {&completed, &failed, &aborted}) out.push_back(co_await t->join());
    co_return out;
  }());
  EXPECT_EQ(outcomes,
            (std::vector{TaskOutcome::Completed, TaskOutcome::Failed, TaskOutcome::Aborted}));
  ASSERT_TRUE(failed.failure());
  EXPECT_THROW(std::rethrow_exception(failed.failure()), std::runtime_error);
  EXPECT_FALSE(completed.failure());
  // After the end: no effect, and nothing reaches the ended tasks' cancellation state.
  for (auto* t : {&completed, &failed, &aborted}) t->abort();
  io.restart();
  io.run();
}

TEST(Task, AbortFromAnotherThreadOnMultiThreadedPool) {
  asio::thread_pool pool(4);
  auto [tx, rx] = make_unbounded_channel<int>(pool.get_executor());
  std::atomic<int> received{0};
  auto task = spawn_task(pool.get_executor(), count_until_closed(rx, received));
  std::thread producer([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) tx.send(i);
  });
  producer.join();
  // The producer's sender is gone, so the task ends by itself after the last value.
  auto outcome = asio::co_spawn(pool, task.join(), asio::use_future).get();
  EXPECT_EQ(outcome, TaskOutcome::Completed);
  EXPECT_EQ(received.load(), 1000);

  auto [tx2, rx2] = make_unbounded_channel<int>(pool.get_executor());
  auto blocked = spawn_task(pool.get_executor(), receive_once(rx2));
  std::thread([&] { blocked.abort(); }).join();
  EXPECT_EQ(asio::co_spawn(pool, blocked.join(), asio::use_future).get(), TaskOutcome::Aborted);
  pool.join();
}

TEST(Task, ScopedTaskAbortsWhenLeavingScope) {
  asio::io_context io;
  std::optional<TaskHandle> handle;
  {
    ScopedTask scoped(spawn_task(io.get_executor(), sleep_for(10s)));
    handle = scoped.handle();
    io.poll();
  }
  io.run();
  EXPECT_EQ(handle->outcome(), std::optional(TaskOutcome::Aborted));
}

// Moving a guard (as a growing vector does) hands the task over: the moved-from guard aborts
// nothing, and the task ends only with the last guard.
TEST(Task, ScopedTaskMovedIntoAGrowingVectorAbortsOnlyWhenTheVectorGoes) {
  asio::io_context io;
  std::vector<TaskHandle> handles;
  {
    std::vector<ScopedTask> scoped;
    for (int i = 0; i < 9; ++i) {
      scoped.emplace_back(spawn_task(io.get_executor(), sleep_for(10s)));
      handles.push_back(scoped.back().handle());
    }
    io.poll();
    for (const auto& handle : handles) EXPECT_EQ(handle.outcome(), std::nullopt);
  }
  io.run();
  for (const auto& handle : handles) {
    EXPECT_EQ(handle.outcome(), std::optional(TaskOutcome::Aborted));
  }
}

}  // namespace
}  // namespace velm::net
