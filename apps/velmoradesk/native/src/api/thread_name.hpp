// Names the calling thread as the system's tools show it.
#pragma once

namespace velm::bridge {

// Best effort: names longer than the system allows are cut (15 bytes on Linux); on Windows the
// name is set only where SetThreadDescription exists.
void set_current_thread_name(const char* name) noexcept;

}  // namespace velm::bridge
