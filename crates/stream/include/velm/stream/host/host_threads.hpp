// The plain threads of host streams ("velm-host-media", "velm-host-send"). Nothing joins a
// media thread, yet none may outlive the runtime and connection it uses: every thread started
// here is counted until its body has returned and released what it captured, and the owner
// of a runtime waits for all of them before the runtime goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "velm/base/expected.hpp"

namespace velm::stream {

// Starts `body` on a new thread named `name` (cut to 15 characters) with the default stack
// size and counts it as live until `body` and everything it captured are gone. The system's
// message when the thread cannot be started (nothing is counted then). The caller joins or
// detaches the returned thread. Any thread.
velm::expected<std::thread, std::string> start_host_thread(std::string name,
                                                           std::move_only_function<void()> body);

// Host threads started and not yet finished, process-wide.
size_t live_host_threads();

// Waits until no host thread is live, at most `limit`; true when none is. Must not be called
// from a host thread.
bool wait_for_host_threads(std::chrono::milliseconds limit);

}  // namespace velm::stream
