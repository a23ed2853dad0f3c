// record: a focused full-screen window that prints every key, button and motion event.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <string>

#include "modes.hpp"
#include "screen_io.hpp"
#include "x_common.hpp"

namespace velm::screen {
namespace {

// Latin-1 bytes from XLookupString as UTF-8.
std::string latin1_to_utf8(const char* bytes, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string keysym_name(KeySym keysym) {
  if (keysym == NoSymbol) return "";
  const char* name = XKeysymToString(keysym);
  return name != nullptr ? name : "";
}

nlohmann::json describe(XEvent& event) {
  const char* type = "";
  switch (event.type) {
    case KeyPress:
      type = "KeyPress";
      break;
    case KeyRelease:
      type = "KeyRelease";
      break;
    case ButtonPress:
      type = "ButtonPress";
      break;
    case ButtonRelease:
      type = "ButtonRelease";
      break;
    case MotionNotify:
      type = "MotionNotify";
      break;
  }
  nlohmann::json line{{"type", type}};
  if (event.type == KeyPress || event.type == KeyRelease) {
    XKeyEvent& key = event.xkey;
    char text[32] = {};
    KeySym keysym = NoSymbol;
    const int count = XLookupString(&key, text, sizeof text, &keysym, nullptr);
    line["keycode"] = key.keycode;
    line["keysym"] = keysym_name(keysym);
    line["keysym_unshifted"] = keysym_name(XLookupKeysym(&key, 0));
    line["text"] = latin1_to_utf8(text, count);
    line["state"] = key.state;
    line["x"] = key.x;
    line["y"] = key.y;
    line["root_x"] = key.x_root;
    line["root_y"] = key.y_root;
  } else if (event.type == ButtonPress || event.type == ButtonRelease) {
    const XButtonEvent& button = event.xbutton;
    line["button"] = button.button;
    line["state"] = button.state;
    line["x"] = button.x;
    line["y"] = button.y;
    line["root_x"] = button.x_root;
    line["root_y"] = button.y_root;
  } else {
    const XMotionEvent& motion = event.xmotion;
    line["state"] = motion.state;
    line["x"] = motion.x;
    line["y"] = motion.y;
    line["root_x"] = motion.x_root;
    line["root_y"] = motion.y_root;
  }
  line["t_us"] = now_us();
  return line;
}

}  // namespace

int run_record(const ScreenOptions& options) {
  std::unique_ptr<XConnection> connection = open_display(options.display);
  if (!connection) return 1;
  Display* d = connection->get();
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const int64_t start_us = now_us();

  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = WhitePixel(d, screen);
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                          StructureNotifyMask | FocusChangeMask |
                          (options.motion ? PointerMotionMask : 0);
  const Window window = XCreateWindow(
      d, root, 0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen), 0, CopyFromParent,
      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  XStoreName(d, window, "velm-test-screen record");
  XSelectInput(d, root, StructureNotifyMask);
  XMapRaised(d, window);
  // Focus can be given only to a viewable window: wait for the map.
  for (;;) {
    XEvent event{};
    XWindowEvent(d, window, StructureNotifyMask, &event);
    if (event.type == MapNotify) break;
  }
  XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
  if (auto synced = connection->sync("XSetInputFocus"); !synced) {
    return x_failure(synced.error().message());
  }
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus != window) return x_failure("XSetInputFocus: the window did not take the focus");
  emit({{"ready", true},
        {"window", window},
        {"width", DisplayWidth(d, screen)},
        {"height", DisplayHeight(d, screen)},
        {"t_us", now_us()}});

  while (!should_stop(start_us, options.seconds)) {
    if (XPending(d) == 0) {
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      poll(&fd, 1, 50);
      if (connection->lost()) return x_failure("X connection lost");
      if (XPending(d) == 0) continue;
    }
    XEvent event{};
    XNextEvent(d, &event);
    switch (event.type) {
      case KeyPress:
      case KeyRelease:
      case ButtonPress:
      case ButtonRelease:
      case MotionNotify:
        emit(describe(event));
        break;
      case ConfigureNotify:
        // The screen changed size: cover it again.
        if (event.xconfigure.window == root) {
          XMoveResizeWindow(d, window, 0, 0, static_cast<unsigned>(event.xconfigure.width),
                            static_cast<unsigned>(event.xconfigure.height));
        }
        break;
      case FocusOut:
        // Someone else took the focus (not a grab): take it back, and say so.
        if (event.xfocus.window == window && event.xfocus.mode == NotifyNormal) {
          XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
          emit({{"focus", "retaken"}, {"t_us", now_us()}});
        }
        break;
      default:
        break;
    }
  }
  XDestroyWindow(d, window);
  XSync(d, False);
  emit({{"record", "stopped"}, {"t_us", now_us()}});
  return 0;
}

}  // namespace velm::screen
