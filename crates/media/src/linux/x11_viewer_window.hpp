// The viewer window on Xlib: a top-level window on a connection of its own, its input as
// viewer window events, the remote pointer as its cursor, its title. Used by the viewer thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "linux/x_connection.hpp"
#include "velm/media/media_error.hpp"
#include "velm/media/viewer_window.hpp"

namespace velm::media::linux_platform {

class X11ViewerWindow;

// A shown window of width x height pixels titled `title` on X display `x_display` (empty:
// $DISPLAY). Errors: "XOpenDisplay: ...", "creating the viewer window: {call}: {X error}".
MediaResult<std::unique_ptr<X11ViewerWindow>> make_x11_viewer_window(const std::string& x_display,
                                                                     std::string_view title,
                                                                     uint32_t width,
                                                                     uint32_t height);

class X11ViewerWindow final : public ViewerWindow {
 public:
  ~X11ViewerWindow() override;

  // Reads every event that has arrived, then hands over the queue. A server that went away
  // gives one close, so the viewer ends.
  std::vector<ViewerWindowEvent> pump() override;
  void apply_remote_cursor(int32_t width, int32_t height, uint32_t hotspot_x, uint32_t hotspot_y,
                           std::span<const uint8_t> rgba) override;
  void set_viewer_title(std::string_view title) override;

  // For the presenter on the same connection.
  XConnection& connection() const { return *connection_; }
  unsigned long window() const { return window_; }
  // Called from pump when the server has cleared part of the window (it keeps no copy of a
  // covered window's pixels); the presenter puts its last picture again. Empty: nothing.
  void set_repaint(std::function<void()> repaint) { repaint_ = std::move(repaint); }
  // The client size as last reported by the server.
  uint32_t client_width() const { return width_; }
  uint32_t client_height() const { return height_; }

 private:
  struct Resources;
  X11ViewerWindow(std::unique_ptr<XConnection> connection, std::unique_ptr<Resources> resources,
                  unsigned long window, uint32_t width, uint32_t height);
  friend MediaResult<std::unique_ptr<X11ViewerWindow>> make_x11_viewer_window(const std::string&,
                                                                              std::string_view,
                                                                              uint32_t, uint32_t);

  void handle(void* event);
  void handle_key_press(void* key_event);

  std::unique_ptr<XConnection> connection_;
  std::unique_ptr<Resources> resources_;
  unsigned long window_;
  uint32_t width_;
  uint32_t height_;
  std::vector<ViewerWindowEvent> queue_;
  std::function<void()> repaint_;
  bool lost_reported_ = false;
};

}  // namespace velm::media::linux_platform
