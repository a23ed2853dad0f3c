// How the viewer window reads its Win32 messages: a pure function over the message number, its
// two parameters and the window's input state, giving the ViewerWindowEvent to queue and the
// calls the window procedure makes for it (mouse capture, the remote cursor, default handling).
#pragma once

#include <cstdint>
#include <optional>

#include "velm/media/viewer_window.hpp"

namespace velm::media::windows_rules {

// Win32 message numbers that the viewer window reads.
inline constexpr uint32_t kWmSize = 0x0005;
inline constexpr uint32_t kWmKillFocus = 0x0008;
inline constexpr uint32_t kWmClose = 0x0010;
inline constexpr uint32_t kWmSetCursor = 0x0020;
inline constexpr uint32_t kWmKeyDown = 0x0100;
inline constexpr uint32_t kWmKeyUp = 0x0101;
inline constexpr uint32_t kWmChar = 0x0102;
inline constexpr uint32_t kWmSysKeyDown = 0x0104;
inline constexpr uint32_t kWmSysKeyUp = 0x0105;
inline constexpr uint32_t kWmMouseMove = 0x0200;
inline constexpr uint32_t kWmLButtonDown = 0x0201;
inline constexpr uint32_t kWmLButtonUp = 0x0202;
inline constexpr uint32_t kWmRButtonDown = 0x0204;
inline constexpr uint32_t kWmRButtonUp = 0x0205;
inline constexpr uint32_t kWmMButtonDown = 0x0207;
inline constexpr uint32_t kWmMButtonUp = 0x0208;
inline constexpr uint32_t kWmMouseWheel = 0x020A;
inline constexpr uint32_t kWmXButtonDown = 0x020B;
inline constexpr uint32_t kWmXButtonUp = 0x020C;
inline constexpr uint32_t kWmMouseHWheel = 0x020E;

// WM_SETCURSOR's hit test for the client area, and the X button of WM_XBUTTON* messages.
inline constexpr uint32_t kHitTestClient = 1;
inline constexpr uint32_t kXButton1 = 1;
inline constexpr uint32_t kXButton2 = 2;

// The scan code of F4: Alt+F4 is left to the system, which closes through WM_CLOSE.
inline constexpr uint32_t kScanCodeF4 = 0x3E;

// The window's input state between messages; owned by the window, used on its thread only.
struct WindowInputState {
  // Mouse buttons now held, bit (1 << button): left 2, right 4, middle 8, extra 16 and 32.
  uint32_t held_buttons = 0;
  // A WM_CHAR high surrogate waiting for its low half.
  std::optional<char16_t> pending_high_surrogate;
  // A remote cursor is set; the window shows it inside the client area.
  bool remote_cursor_set = false;
};

// What the window procedure does with one message.
struct WindowMessageOutcome {
  enum class Capture : uint8_t { Keep, Take, Release };

  std::optional<ViewerWindowEvent> event;  // queue it
  Capture capture = Capture::Keep;         // SetCapture / ReleaseCapture (failure ignored)
  bool show_remote_cursor = false;         // SetCursor with the remote cursor
  bool default_handling = false;           // DefWindowProcW, returning its result
  intptr_t result = 0;                     // the result otherwise (0, or TRUE for WM_SETCURSOR)
  friend bool operator==(const WindowMessageOutcome&, const WindowMessageOutcome&) = default;
};

// Translates one message and updates `state`:
// - WM_SIZE → resize (low and high word of lparam); WM_KILLFOCUS → focus lost; WM_CLOSE → close
//   (the window stays until the viewer destroys it);
// - WM_SETCURSOR in the client area with a remote cursor → show it, result TRUE; else default;
// - key messages → key with the scan code (lparam bits 16-23) and extended flag (bit 24);
//   WM_SYSKEYDOWN of F4 alone goes to default handling, so Alt+F4 closes through WM_CLOSE,
//   while Alt, F10 and the rest are queued and kept from the system's menu;
// - WM_CHAR → a character; a high surrogate waits for its low half, a broken pair and a lone
//   low surrogate are dropped, and so are control characters (below 32, 127-159);
// - mouse moves and buttons → the position as signed 16-bit words of lparam; the first button
//   pressed takes capture, the release that leaves no button held gives it back;
// - wheels → the signed high word of wparam (120 a notch), vertical or horizontal;
// - anything else → default handling.
WindowMessageOutcome translate_window_message(WindowInputState& state, uint32_t message,
                                              uint64_t wparam, int64_t lparam);

}  // namespace velm::media::windows_rules
