// A time limit around one awaited step of session set-up.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "velm/net/async/select.hpp"

namespace velm::core {

namespace detail {

// The instant `limit` after `now`; the far future when that does not fit.
inline std::chrono::steady_clock::time_point deadline_after(
    std::chrono::steady_clock::time_point now, std::chrono::nanoseconds limit) {
  using Clock = std::chrono::steady_clock;
  if (limit <= std::chrono::nanoseconds::zero()) return now;
  if (limit >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

inline asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

template <class T>
asio::awaitable<std::optional<T>> run_until(std::chrono::steady_clock::time_point deadline,
                                            asio::awaitable<T> step) {
  auto expiry = sleep_until(deadline);
  auto got = co_await net::select(std::move(step), std::move(expiry));
  if (got.index() == 0) co_return std::move(std::get<0>(got));
  co_return std::nullopt;
}

}  // namespace detail

// The step's result, or none when `limit` passed first (the step is then cancelled, which every
// awaitable of the core honours without losing data). The deadline counts from this call, not
// from the first co_await; a limit that has passed by then expires at once.
template <class T>
asio::awaitable<std::optional<T>> with_session_timeout(std::chrono::nanoseconds limit,
                                                       asio::awaitable<T> step) {
  return detail::run_until(detail::deadline_after(std::chrono::steady_clock::now(), limit),
                           std::move(step));
}

}  // namespace velm::core
