// The stop signal of a path attempt's tasks: a watch of a bool that fires when its value is
// true or when its sender is gone.
#pragma once

#include <asio/awaitable.hpp>

#include "velm/net/async/watch.hpp"

namespace velm::core::detail {

// True when the signal has fired already; never waits.
inline bool stop_has_fired(const net::WatchReceiver<bool>& stop) {
  return stop.is_closed() || stop.borrow();
}

// Completes once the signal fires (at once when it has fired already). Cancellation throws
// operation_aborted.
inline asio::awaitable<void> stop_fired(net::WatchReceiver<bool>& stop) {
  (void)co_await stop.wait_for([](bool stopped) { return stopped; });
}

}  // namespace velm::core::detail
