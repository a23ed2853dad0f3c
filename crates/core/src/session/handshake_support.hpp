// Small pieces both handshakes share: timed waits and protocol errors.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "velm/core/session/session_error.hpp"

namespace velm::core::detail {

inline SessionError protocol_error(std::string_view text) {
  return SessionError(SessionError::Protocol{std::string(text)});
}

// Waits `limit` on the calling task's executor; honours cancellation.
inline asio::awaitable<void> sleep_for(std::chrono::nanoseconds limit) {
  if (limit.count() < 0) limit = std::chrono::nanoseconds(0);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A limit too long for the timer's clock means "no limit"; the timer then waits forever.
  const auto headroom =
      std::chrono::steady_clock::time_point::max() - std::chrono::steady_clock::now();
  if (limit >= headroom) {
    timer.expires_at(std::chrono::steady_clock::time_point::max());
  } else {
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  }
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velm::core::detail
