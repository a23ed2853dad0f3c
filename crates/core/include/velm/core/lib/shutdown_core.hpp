// The orderly stop of a running core's network activity, shared by every program that runs a
// core (the bridge's shutdown, the test driver): sessions first, then the rendezvous client,
// then the endpoint.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>

#include "velm/core/state/core_shared.hpp"

namespace velm::core {

// The two waits of shutdown_core.
struct ShutdownTimings {
  // After the stop flag, before the endpoint closes: the sessions' SessionEnd messages and the
  // rendezvous client's close still go out over open connections.
  std::chrono::milliseconds linger{100};
  // The longest wait, after the endpoint closed, for its closing connections to be gone.
  std::chrono::milliseconds idle_limit{1000};
};

// What shutdown_core did.
struct ShutdownReport {
  std::size_t sessions_told = 0;  // sessions told to end with LocalDisconnect
  // False when connections were still closing once idle_limit ran out; true without endpoint.
  bool endpoint_idle = true;
};

// Tells every session to end with LocalDisconnect, sets the stop flag (which keeps its value,
// so a task that starts watching later stops too), waits `linger`, closes the endpoint with
// application code 0 and reason "shutdown" and waits at most `idle_limit` for it to hold no
// connection. Never fails; a core without endpoint (a test core) skips the last two steps.
// The socket, the router, the event channel and the runtime stay; calling it again repeats
// the steps harmlessly. Run it as a task on the core's runtime; cancelling that task ends it
// at its current wait with operation_aborted.
asio::awaitable<ShutdownReport> shutdown_core(std::shared_ptr<CoreShared> core,
                                              ShutdownTimings timings = {});

}  // namespace velm::core
