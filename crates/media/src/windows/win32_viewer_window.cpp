#include "windows/win32_viewer_window.hpp"

#include <climits>
#include <cstring>
#include <utility>

#include "velm/media/cursor_conversion.hpp"
#include "windows/platform_error.hpp"
#include "windows/wide_strings.hpp"

namespace velm::media::windows_platform {
namespace {

using windows_rules::WindowMessageOutcome;

// Forwards to the translation; only the calls it asks for are made here.
LRESULT CALLBACK viewer_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* state = reinterpret_cast<ViewerWindowState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (state == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  state->input.remote_cursor_set = static_cast<bool>(state->remote_cursor);
  const WindowMessageOutcome outcome = windows_rules::translate_window_message(
      state->input, message, static_cast<uint64_t>(wparam), static_cast<int64_t>(lparam));
  if (outcome.event) state->queue.push_back(*outcome.event);
  switch (outcome.capture) {
    case WindowMessageOutcome::Capture::Keep:
      break;
    case WindowMessageOutcome::Capture::Take:
      SetCapture(hwnd);
      break;
    case WindowMessageOutcome::Capture::Release:
      (void)ReleaseCapture();
      break;
  }
  if (outcome.show_remote_cursor && state->remote_cursor) SetCursor(state->remote_cursor.get());
  if (outcome.default_handling) return DefWindowProcW(hwnd, message, wparam, lparam);
  return static_cast<LRESULT>(outcome.result);
}

}  // namespace

Win32ViewerWindow::~Win32ViewerWindow() {
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
  (void)DestroyWindow(hwnd_);
  state_.reset();  // destroys the remote cursor
}

std::vector<ViewerWindowEvent> Win32ViewerWindow::pump() {
  MSG message{};
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return std::exchange(state_->queue, {});
}

void Win32ViewerWindow::apply_remote_cursor(int32_t width, int32_t height, uint32_t hotspot_x,
                                            uint32_t hotspot_y, std::span<const uint8_t> rgba) {
  const auto bgra = premultiplied_bgra(width, height, rgba);
  if (!bgra) return;

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  const BitmapHandle colour(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!colour || bits == nullptr) return;
  std::memcpy(bits, bgra->data(), bgra->size());
  // The colour bitmap's alpha decides the shape; the mask only has to exist.
  const BitmapHandle mask(CreateBitmap(width, height, 1, 1, nullptr));
  if (!mask) return;

  ICONINFO icon{};
  icon.fIcon = FALSE;
  icon.xHotspot = hotspot_x;
  icon.yHotspot = hotspot_y;
  icon.hbmMask = static_cast<HBITMAP>(mask.get());
  icon.hbmColor = static_cast<HBITMAP>(colour.get());
  CursorHandle cursor(CreateIconIndirect(&icon));
  if (!cursor) return;
  // Shown before the previous one is destroyed, so the pointer never shows a dead cursor.
  SetCursor(cursor.get());
  state_->remote_cursor = std::move(cursor);
}

void Win32ViewerWindow::set_viewer_title(std::string_view title) {
  (void)SetWindowTextW(hwnd_, widen(title).c_str());
}

MediaResult<std::unique_ptr<Win32ViewerWindow>> create_viewer_window(std::string_view title,
                                                                     uint32_t width,
                                                                     uint32_t height) {
  HMODULE module = GetModuleHandleW(nullptr);
  if (module == nullptr) {
    return velm::unexpected(
        platform_error("module handle", "GetModuleHandleW", last_error_result()));
  }
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = viewer_window_proc;
  window_class.hInstance = module;
  window_class.hIcon = LoadIconW(module, MAKEINTRESOURCEW(kViewerIconResource));
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = kViewerWindowClass;
  (void)RegisterClassExW(&window_class);

  const std::wstring caption = widen(title);
  const int outer_width = static_cast<int>(std::min<uint32_t>(width, INT_MAX));
  const int outer_height = static_cast<int>(std::min<uint32_t>(height, INT_MAX));
  HWND hwnd = CreateWindowExW(WS_EX_APPWINDOW, kViewerWindowClass, caption.c_str(),
                              WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, outer_width,
                              outer_height, nullptr, nullptr, module, nullptr);
  if (hwnd == nullptr) {
    return velm::unexpected(
        platform_error("creating the viewer window", "CreateWindowExW", last_error_result()));
  }
  auto state = std::make_unique<ViewerWindowState>();
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state.get()));
  auto window = std::make_unique<Win32ViewerWindow>(hwnd, std::move(state));
  ShowWindow(hwnd, SW_SHOW);
  return window;
}

}  // namespace velm::media::windows_platform
