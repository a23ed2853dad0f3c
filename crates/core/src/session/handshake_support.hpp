// Small pieces both handshakes share: timed waits, protocol errors and the blocking-pool job.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "velm/base/expected.hpp"
#include "velm/core/session/session_error.hpp"

namespace velm::core::detail {

inline SessionError protocol_error(std::string_view text) {
  return SessionError(SessionError::Protocol{std::string(text)});
}

template <class Job>
asio::awaitable<std::optional<std::invoke_result_t<Job&>>> call_job(Job job) {
  co_return std::optional<std::invoke_result_t<Job&>>(job());
}

// Runs `job` once on the blocking pool and hands its result back to the calling task. The
// error is the text of whatever ended the job abnormally; the calling task's own cancellation
// is rethrown.
template <class Job>
asio::awaitable<velm::expected<std::invoke_result_t<Job&>, std::string>> run_blocking(
    asio::any_io_executor blocking, Job job) {
  using Result = std::invoke_result_t<Job&>;
  std::optional<Result> result;
  std::string failure;
  // The job's frame is built outside the co_await expression: GCC 12 destroys a lambda
  // temporary of such an expression twice.
  auto frame = call_job(std::move(job));
  try {
    result = co_await asio::co_spawn(blocking, std::move(frame), asio::use_awaitable);
  } catch (const asio::system_error& e) {
    // This task's own cancellation passes through; only the job's failures become errors.
    if (e.code() == asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!result) {
    if (failure.empty()) failure = "the blocking job ended without a result";
    co_return velm::unexpected(std::move(failure));
  }
  co_return std::move(*result);
}

}  // namespace velm::core::detail
