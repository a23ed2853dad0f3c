#include "velm/net/async/sleep.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velm::net {

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::nanoseconds limit) {
  using Clock = std::chrono::steady_clock;
  if (limit <= std::chrono::nanoseconds::zero()) return now;
  if (limit >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds limit) {
  co_await sleep_until(deadline_after(std::chrono::steady_clock::now(), limit));
}

}  // namespace velm::net
