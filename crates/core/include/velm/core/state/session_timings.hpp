// The time limits of a running session, in one place; tests shorten them.
#pragma once

#include <chrono>

namespace velm::core {

struct SessionTimings {
  // How often the control loop looks at the peer's address and the report clock.
  std::chrono::milliseconds path_tick{1'000};
  // The least time between two Periodic reports.
  std::chrono::milliseconds report_interval{30'000};
  // How long a local end waits, after writing SessionEnd, for the peer to close.
  std::chrono::milliseconds end_linger{100};
  // How long a peer alias keeps translating after the session (or its set-up) ended, so that
  // the last packets of the close still find their way.
  std::chrono::milliseconds alias_release{2'000};
};

}  // namespace velm::core
