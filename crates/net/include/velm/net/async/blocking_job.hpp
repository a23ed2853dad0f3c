// A job on a blocking pool whose outcome a task waits for on a one-shot.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>

#include "velm/base/expected.hpp"
#include "velm/net/async/oneshot.hpp"

namespace velm::net {

// The result of a blocking job, or the text of whatever ended it abnormally.
template <class Result>
using JobOutcome = velm::expected<Result, std::string>;

// Starts `job` on `blocking` at once; its outcome arrives on the returned one-shot, which closes
// without a value when the pool drops the job unrun (the pool stopped). The job owns all it
// touches: a waiter that stops waiting (its task cancelled) leaves the job to run out on its
// own, and its result is dropped. `waiter` is the executor of the task that waits. A plain
// function, not a coroutine: GCC 12 copies a closure parameter of a coroutine bitwise, which
// breaks captured strings.
template <class Job>
OneshotReceiver<JobOutcome<std::invoke_result_t<Job&>>> start_blocking(
    const asio::any_io_executor& waiter, const asio::any_io_executor& blocking, Job job) {
  using Outcome = JobOutcome<std::invoke_result_t<Job&>>;
  auto [sender, receiver] = make_oneshot<Outcome>(waiter);
  asio::post(blocking, [sender = std::move(sender), job = std::move(job)]() mutable {
    try {
      sender.send(Outcome(job()));
    } catch (const std::exception& e) {
      sender.send(velm::unexpected(std::string(e.what())));
    } catch (...) {
      sender.send(velm::unexpected(std::string("the blocking job failed")));
    }
  });
  return std::move(receiver);
}

// Waits for the outcome of a job start_blocking started. Cancellation of the waiting task
// throws operation_aborted and leaves the job running.
template <class Result>
asio::awaitable<JobOutcome<Result>> job_outcome(OneshotReceiver<JobOutcome<Result>>& job) {
  auto outcome = co_await job.receive();
  if (!outcome) co_return velm::unexpected(std::string("the blocking job ended without a result"));
  co_return std::move(*outcome);
}

namespace detail {

template <class Result>
asio::awaitable<JobOutcome<Result>> await_blocking_job(OneshotReceiver<JobOutcome<Result>> job) {
  co_return co_await job_outcome(job);
}

}  // namespace detail

// Runs `job` on the blocking pool and waits for its outcome: start_blocking, then
// job_outcome. The job starts when this is called, not when the result is awaited; a waiter
// cancelled on the way leaves it to run out on its own. `waiter` is the executor of the
// awaiting task (the core's runtime for core tasks).
template <class Job>
asio::awaitable<JobOutcome<std::invoke_result_t<Job&>>> run_blocking(
    const asio::any_io_executor& waiter, const asio::any_io_executor& blocking, Job job) {
  return detail::await_blocking_job(start_blocking(waiter, blocking, std::move(job)));
}

}  // namespace velm::net
