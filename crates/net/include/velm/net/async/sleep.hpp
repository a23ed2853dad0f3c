// Timed waits for tasks: a sleep and a time limit around one awaited step.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "velm/net/async/select.hpp"

namespace velm::net {

// The instant `limit` after `now`: `now` itself for a negative limit, the far future when the
// sum does not fit the clock (a limit that long means "no limit").
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::nanoseconds limit);

// Waits until `deadline` on the calling task's executor; a deadline that has passed completes
// at once. Cancellation ends the wait with operation_aborted.
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);

// Waits `limit`, counted from the first resumption; negative counts as zero, a limit too long
// for the clock waits until cancelled. Cancellation ends the wait with operation_aborted.
asio::awaitable<void> sleep_for(std::chrono::nanoseconds limit);

// The step's result (std::monostate for a void step), or none when `deadline` passed first; the
// step is then cancelled and waited for, which every awaitable of this crate honours without
// losing data. An exception of the step is rethrown.
template <class T>
asio::awaitable<std::optional<detail::SelectAlternative<T>>> with_deadline(
    asio::awaitable<T> step, std::chrono::steady_clock::time_point deadline) {
  auto got = co_await select(std::move(step), sleep_until(deadline));
  if (got.index() == 0) co_return std::move(std::get<0>(got));
  co_return std::nullopt;
}

// with_deadline with the deadline `limit` after this call (not after the first co_await), as
// deadline_after computes it.
template <class T>
asio::awaitable<std::optional<detail::SelectAlternative<T>>> with_timeout(
    asio::awaitable<T> step, std::chrono::nanoseconds limit) {
  return with_deadline(std::move(step), deadline_after(std::chrono::steady_clock::now(), limit));
}

}  // namespace velm::net
