// X helpers of the modes: opening the display with the platform's error handling, finding a
// window by its title, and reporting X failures.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>

#include "linux/x_connection.hpp"

namespace velm::screen {

using media::linux_platform::XConnection;

// Opens `display`; on failure prints {"error":"XOpenDisplay: ..."} and returns null.
std::unique_ptr<XConnection> open_display(const std::string& display);

// Prints {"error": text} (the mode then exits with 1).
int x_failure(const std::string& text);

// A viewable top-level window whose _NET_WM_NAME (else WM_NAME) starts with `prefix`, the
// topmost one when several do.
struct FoundWindow {
  Window window = 0;
  std::string title;
  uint32_t width = 0;
  uint32_t height = 0;
};
std::optional<FoundWindow> find_window(Display* display, const std::string& prefix);

// The current size of `window`; nullopt when it is gone or unmapped.
std::optional<std::pair<uint32_t, uint32_t>> window_size(XConnection& connection, Window window);

// Waits for a window titled with `prefix`, printing {"window":"found",...} when there is one;
// nullopt when a stop was requested first.
std::optional<FoundWindow> wait_for_window(XConnection& connection, const std::string& prefix);

// A stop signal or the end of --seconds since `start_us`.
bool should_stop(int64_t start_us, const std::optional<double>& seconds);

}  // namespace velm::screen
