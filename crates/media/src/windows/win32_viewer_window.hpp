// The viewer's own top-level Win32 window: its messages become ViewerWindowEvents by the
// portable translation, the remote pointer is its cursor inside the client area. Everything
// runs on the viewer thread that created it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "velm/media/media_error.hpp"
#include "velm/media/viewer_window.hpp"
#include "windows/com_handles.hpp"
#include "windows_rules/window_messages.hpp"

namespace velm::media::windows_platform {

// The window class's name.
inline constexpr wchar_t kViewerWindowClass[] = L"VelmoraDeskViewer";
// The executable's icon resource the class shows; a program without one gets no icon.
inline constexpr int kViewerIconResource = 101;

// What the window procedure reaches through GWLP_USERDATA.
struct ViewerWindowState {
  std::vector<ViewerWindowEvent> queue;
  windows_rules::WindowInputState input;
  CursorHandle remote_cursor;
};

class Win32ViewerWindow final : public ViewerWindow {
 public:
  Win32ViewerWindow(HWND hwnd, std::unique_ptr<ViewerWindowState> state)
      : hwnd_(hwnd), state_(std::move(state)) {}
  Win32ViewerWindow(const Win32ViewerWindow&) = delete;
  Win32ViewerWindow& operator=(const Win32ViewerWindow&) = delete;
  // destroy_viewer_window: the state is detached first, so no message reaches it any more.
  ~Win32ViewerWindow() override;

  // pump_viewer_messages: dispatches every pending message of the thread, then hands over
  // the queue.
  std::vector<ViewerWindowEvent> pump() override;
  // A top-down 32-bit premultiplied colour bitmap and a mask make the cursor; any failure
  // keeps the previous one.
  void apply_remote_cursor(int32_t width, int32_t height, uint32_t hotspot_x, uint32_t hotspot_y,
                           std::span<const uint8_t> rgba) override;
  void set_viewer_title(std::string_view title) override;

  HWND hwnd() const { return hwnd_; }

 private:
  HWND hwnd_;
  std::unique_ptr<ViewerWindowState> state_;
};

// Registers the class (a failure is ignored: a second viewer reuses the first's), creates the
// window with the outer size width x height and shows it. Errors: "module handle", "creating
// the viewer window".
MediaResult<std::unique_ptr<Win32ViewerWindow>> create_viewer_window(std::string_view title,
                                                                     uint32_t width,
                                                                     uint32_t height);

}  // namespace velm::media::windows_platform
