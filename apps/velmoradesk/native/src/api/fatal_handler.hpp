// The fatal-error handler that init_app installs in front of the one already in place.
#pragma once

namespace velm::bridge {

// Installs, once per process, a std::terminate handler that writes the reason (the text of
// the exception in flight, when there is one) and a stack trace to standard error, then calls
// the handler installed before it. Traces are on unless VELM_BACKTRACE is "0", "off", "false"
// or "no". Later calls change nothing. Thread-safe.
void install_fatal_handler();

// Whether the VELM_BACKTRACE value `setting` (null when unset) turns traces on.
bool backtrace_enabled(const char* setting);

// Writes the calling thread's stack trace to standard error (platform part).
void write_stack_trace() noexcept;

}  // namespace velm::bridge
