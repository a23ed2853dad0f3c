#include "linux/x11_viewer_window.hpp"

#include <gtest/gtest.h>
// After gtest: X's macros (None, Bool) clash with its names.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/xvfb_server.hpp"

namespace velm::media::linux_platform {
namespace {

using Kind = ViewerWindowEvent::Kind;
using namespace std::chrono_literals;

ViewerWindowEvent make(Kind kind, uint8_t detail, uint8_t pressed, int32_t first, int32_t second) {
  return ViewerWindowEvent{kind, detail, pressed, static_cast<uint32_t>(first),
                           static_cast<uint32_t>(second)};
}
ViewerWindowEvent key(uint32_t scan, bool extended, bool pressed) {
  return make(Kind::Key, extended ? 1 : 0, pressed ? 1 : 0, static_cast<int32_t>(scan), 0);
}
ViewerWindowEvent character(uint32_t scalar) {
  return make(Kind::Character, 0, 0, static_cast<int32_t>(scalar), 0);
}
ViewerWindowEvent close_event() { return make(Kind::Close, 0, 0, 0, 0); }

// A window on a private server, with a second connection that drives input through XTest
// and reads back what the server holds.
class X11ViewerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELM_START_XVFB_OR_SKIP(server, 1920, 1080);
    server_ = std::move(server);
    auto window = make_x11_viewer_window(server_->display_name(), "VelmoraDesk — peer", 1600, 960);
    ASSERT_TRUE(window) << window.error().message();
    window_ = std::move(*window);
    auto driver = XConnection::open(server_->display_name());
    ASSERT_TRUE(driver) << driver.error().message();
    driver_ = std::move(*driver);
    XSetInputFocus(dpy(), window_->window(), RevertToParent, CurrentTime);
    XTestFakeMotionEvent(dpy(), 0, 5, 5, CurrentTime);
    XSync(dpy(), False);
    settle();
  }

  Display* dpy() const { return driver_->get(); }

  // Events the window has after the driver's requests are done, waiting up to a second for
  // at least `at_least` of them, then a little longer for any that should not be there.
  std::vector<ViewerWindowEvent> collect(size_t at_least) {
    XSync(dpy(), False);
    std::vector<ViewerWindowEvent> events;
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (events.size() < at_least && std::chrono::steady_clock::now() < deadline) {
      for (const ViewerWindowEvent& e : window_->pump()) events.push_back(e);
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(30ms);
    for (const ViewerWindowEvent& e : window_->pump()) events.push_back(e);
    return events;
  }
  void settle() { (void)collect(0); }

  void tap(uint32_t evdev_code) {
    XTestFakeKeyEvent(dpy(), evdev_code + 8, True, CurrentTime);
    XTestFakeKeyEvent(dpy(), evdev_code + 8, False, CurrentTime);
  }

  std::unique_ptr<testing::XvfbServer> server_;
  std::unique_ptr<X11ViewerWindow> window_;
  std::unique_ptr<XConnection> driver_;
};

TEST_F(X11ViewerWindowTest, KeysArriveAsScanCodesWithTheirText) {
  struct Case {
    const char* name;
    uint32_t evdev;
    uint32_t scan;
    bool extended;
    std::vector<uint32_t> text;
  };
  const Case cases[] = {
      {"A", KEY_A, 0x1E, false, {'a'}},
      {"Z", KEY_Z, 0x2C, false, {'z'}},
      {"1", KEY_1, 0x02, false, {'1'}},
      {"0", KEY_0, 0x0B, false, {'0'}},
      {"Enter", KEY_ENTER, 0x1C, false, {}},
      {"Up", KEY_UP, 0x48, true, {}},
      {"Down", KEY_DOWN, 0x50, true, {}},
      {"Left", KEY_LEFT, 0x4B, true, {}},
      {"Right", KEY_RIGHT, 0x4D, true, {}},
      {"Home", KEY_HOME, 0x47, true, {}},
      {"End", KEY_END, 0x4F, true, {}},
      {"keypad Enter", KEY_KPENTER, 0x1C, true, {}},
      {"right Ctrl", KEY_RIGHTCTRL, 0x1D, true, {}},
      {"right Alt", KEY_RIGHTALT, 0x38, true, {}},
      {"left Alt", KEY_LEFTALT, 0x38, false, {}},
      {"Num Lock", KEY_NUMLOCK, 0x45, true, {}},
      {"Num Lock again", KEY_NUMLOCK, 0x45, true, {}},
      {"Pause", KEY_PAUSE, 0x45, false, {}},
      {"F1", KEY_F1, 0x3B, false, {}},
      {"F2", KEY_F2, 0x3C, false, {}},
      {"F3", KEY_F3, 0x3D, false, {}},
      {"F4", KEY_F4, 0x3E, false, {}},
      {"F5", KEY_F5, 0x3F, false, {}},
      {"F6", KEY_F6, 0x40, false, {}},
      {"F7", KEY_F7, 0x41, false, {}},
      {"F8", KEY_F8, 0x42, false, {}},
      {"F9", KEY_F9, 0x43, false, {}},
      {"F10", KEY_F10, 0x44, false, {}},
      {"F11", KEY_F11, 0x57, false, {}},
      {"F12", KEY_F12, 0x58, false, {}},
      {"Tab", KEY_TAB, 0x0F, false, {}},
      {"Backspace", KEY_BACKSPACE, 0x0E, false, {}},
      {"Space", KEY_SPACE, 0x39, false, {' '}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tap(c.evdev);
    std::vector<ViewerWindowEvent> expected{key(c.scan, c.extended, true)};
    for (uint32_t scalar : c.text) expected.push_back(character(scalar));
    expected.push_back(key(c.scan, c.extended, false));
    EXPECT_EQ(collect(expected.size()), expected);
  }
}

TEST_F(X11ViewerWindowTest, ShiftedKeysTypeTheirShiftedText) {
  XTestFakeKeyEvent(dpy(), KEY_LEFTSHIFT + 8, True, CurrentTime);
  tap(KEY_A);
  tap(KEY_1);
  XTestFakeKeyEvent(dpy(), KEY_LEFTSHIFT + 8, False, CurrentTime);
  EXPECT_EQ(collect(8), (std::vector<ViewerWindowEvent>{
                            key(0x2A, false, true), key(0x1E, false, true), character('A'),
                            key(0x1E, false, false), key(0x02, false, true), character('!'),
                            key(0x02, false, false), key(0x2A, false, false)}));
}

TEST_F(X11ViewerWindowTest, HeldKeyRepeatsPressesOnly) {
  XkbSetAutoRepeatRate(dpy(), XkbUseCoreKbd, 100, 20);
  XTestFakeKeyEvent(dpy(), KEY_B + 8, True, CurrentTime);
  XSync(dpy(), False);
  std::this_thread::sleep_for(400ms);
  XTestFakeKeyEvent(dpy(), KEY_B + 8, False, CurrentTime);
  const std::vector<ViewerWindowEvent> events = collect(5);
  ASSERT_GE(events.size(), 5u);
  size_t presses = 0;
  for (size_t i = 0; i + 1 < events.size(); i += 2) {
    ASSERT_EQ(events[i], key(0x30, false, true)) << "event " << i;
    ASSERT_EQ(events[i + 1], character('b')) << "event " << i + 1;
    ++presses;
  }
  EXPECT_GE(presses, 3u);
  EXPECT_EQ(events.back(), key(0x30, false, false));
}

TEST_F(X11ViewerWindowTest, NonAsciiCharactersArriveAsScalars) {
  // Spare keycodes carry the characters, as the injector types text no key has.
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(dpy(), &min_code, &max_code);
  const KeySym symbols[] = {XK_eacute, 0x10020AC /* € */, 0x101F600 /* 😀 */};
  const uint32_t scalars[] = {0xE9, 0x20AC, 0x1F600};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(scalars[i]);
    const int code = max_code - 1;
    KeySym mapping[2] = {symbols[i], symbols[i]};
    XChangeKeyboardMapping(dpy(), code, 2, mapping, 1);
    XSync(dpy(), False);
    settle();  // the window reads the new mapping
    XTestFakeKeyEvent(dpy(), code, True, CurrentTime);
    XTestFakeKeyEvent(dpy(), code, False, CurrentTime);
    EXPECT_EQ(collect(1), std::vector<ViewerWindowEvent>{character(scalars[i])});
  }
}

TEST_F(X11ViewerWindowTest, AltF4ClosesOnceAndTheWindowStays) {
  XTestFakeKeyEvent(dpy(), KEY_LEFTALT + 8, True, CurrentTime);
  tap(KEY_F4);
  XTestFakeKeyEvent(dpy(), KEY_LEFTALT + 8, False, CurrentTime);
  EXPECT_EQ(collect(4),
            (std::vector<ViewerWindowEvent>{key(0x38, false, true), close_event(),
                                            key(0x3E, false, false), key(0x38, false, false)}));
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(dpy(), window_->window(), &attributes));
  EXPECT_EQ(attributes.map_state, IsViewable);
}

TEST_F(X11ViewerWindowTest, AltWithALetterTypesNoText) {
  XTestFakeKeyEvent(dpy(), KEY_LEFTALT + 8, True, CurrentTime);
  tap(KEY_A);
  XTestFakeKeyEvent(dpy(), KEY_LEFTALT + 8, False, CurrentTime);
  EXPECT_EQ(collect(4),
            (std::vector<ViewerWindowEvent>{key(0x38, false, true), key(0x1E, false, true),
                                            key(0x1E, false, false), key(0x38, false, false)}));
}

TEST_F(X11ViewerWindowTest, DeleteWindowMessageClosesOnceAndTheWindowStays) {
  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = window_->window();
  message.xclient.message_type = XInternAtom(dpy(), "WM_PROTOCOLS", False);
  message.xclient.format = 32;
  message.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy(), "WM_DELETE_WINDOW", False));
  message.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy(), window_->window(), False, NoEventMask, &message);
  EXPECT_EQ(collect(1), std::vector<ViewerWindowEvent>{close_event()});
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(dpy(), window_->window(), &attributes));
  EXPECT_EQ(attributes.map_state, IsViewable);
}

TEST_F(X11ViewerWindowTest, PointerMovesButtonsAndWheels) {
  XTestFakeMotionEvent(dpy(), 0, 100, 200, CurrentTime);
  XTestFakeMotionEvent(dpy(), 0, 1599, 959, CurrentTime);
  XTestFakeMotionEvent(dpy(), 0, 300, 400, CurrentTime);
  EXPECT_EQ(collect(3), (std::vector<ViewerWindowEvent>{make(Kind::PointerMove, 0, 0, 100, 200),
                                                        make(Kind::PointerMove, 0, 0, 1599, 959),
                                                        make(Kind::PointerMove, 0, 0, 300, 400)}));
  struct Case {
    unsigned int x_button;
    std::vector<ViewerWindowEvent> expected;
  };
  const Case cases[] = {
      {1, {make(Kind::Button, 1, 1, 300, 400), make(Kind::Button, 1, 0, 300, 400)}},
      {3, {make(Kind::Button, 2, 1, 300, 400), make(Kind::Button, 2, 0, 300, 400)}},
      {2, {make(Kind::Button, 3, 1, 300, 400), make(Kind::Button, 3, 0, 300, 400)}},
      {8, {make(Kind::Button, 4, 1, 300, 400), make(Kind::Button, 4, 0, 300, 400)}},
      {9, {make(Kind::Button, 5, 1, 300, 400), make(Kind::Button, 5, 0, 300, 400)}},
      {4, {make(Kind::Wheel, 0, 0, 0, 120)}},
      {5, {make(Kind::Wheel, 0, 0, 0, -120)}},
      {6, {make(Kind::Wheel, 0, 0, -120, 0)}},
      {7, {make(Kind::Wheel, 0, 0, 120, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x_button);
    XTestFakeButtonEvent(dpy(), c.x_button, True, CurrentTime);
    XTestFakeButtonEvent(dpy(), c.x_button, False, CurrentTime);
    EXPECT_EQ(collect(c.expected.size()), c.expected);
  }
}

TEST_F(X11ViewerWindowTest, HeldButtonKeepsReportingPositionsOutsideTheWindow) {
  // X grabs the pointer for the window while a button is held, as a captured pointer.
  XTestFakeMotionEvent(dpy(), 0, 10, 10, CurrentTime);
  XTestFakeButtonEvent(dpy(), 1, True, CurrentTime);
  XTestFakeMotionEvent(dpy(), 0, 1700, 1000, CurrentTime);
  XTestFakeButtonEvent(dpy(), 1, False, CurrentTime);
  EXPECT_EQ(collect(4),
            (std::vector<ViewerWindowEvent>{
                make(Kind::PointerMove, 0, 0, 10, 10), make(Kind::Button, 1, 1, 10, 10),
                make(Kind::PointerMove, 0, 0, 1700, 1000), make(Kind::Button, 1, 0, 1700, 1000)}));
}

TEST_F(X11ViewerWindowTest, FocusLeavingTheWindowIsReportedOnce) {
  XSetInputFocus(dpy(), DefaultRootWindow(dpy()), RevertToParent, CurrentTime);
  EXPECT_EQ(collect(1), std::vector<ViewerWindowEvent>{make(Kind::FocusLost, 0, 0, 0, 0)});
}

TEST_F(X11ViewerWindowTest, ResizeReportsTheNewClientSizeOnce) {
  XResizeWindow(dpy(), window_->window(), 800, 600);
  XMoveWindow(dpy(), window_->window(), 10, 10);  // same size: nothing
  EXPECT_EQ(collect(1), std::vector<ViewerWindowEvent>{make(Kind::Resize, 0, 0, 800, 600)});
  EXPECT_EQ(window_->client_width(), 800u);
  EXPECT_EQ(window_->client_height(), 600u);
}

TEST_F(X11ViewerWindowTest, LostServerClosesTheWindowOnce) {
  driver_.reset();
  server_.reset();  // stops the server
  std::vector<ViewerWindowEvent> events;
  for (int i = 0; i < 200 && events.empty(); ++i) {
    events = window_->pump();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(events, std::vector<ViewerWindowEvent>{close_event()});
  EXPECT_TRUE(window_->pump().empty());
  window_->set_viewer_title("after");
  window_->apply_remote_cursor(1, 1, 0, 0, std::vector<uint8_t>{1, 2, 3, 4});
  window_.reset();
}

std::string utf8_property(Display* display, Window window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False,
                         XInternAtom(display, "UTF8_STRING", False), &type, &format, &count, &after,
                         &data) != Success ||
      data == nullptr) {
    return "<none>";
  }
  std::string text(reinterpret_cast<char*>(data), count);
  XFree(data);
  return text;
}

// WM_NAME as its type and bytes.
std::pair<std::string, std::string> wm_name(Display* display, Window window) {
  XTextProperty property{};
  if (!XGetWMName(display, window, &property)) return {"<none>", ""};
  char* type = XGetAtomName(display, property.encoding);
  std::pair<std::string, std::string> name{
      type, std::string(reinterpret_cast<char*>(property.value), property.nitems)};
  XFree(type);
  XFree(property.value);
  return name;
}

TEST_F(X11ViewerWindowTest, TitleIsReadableBothWays) {
  EXPECT_EQ(utf8_property(dpy(), window_->window(), "_NET_WM_NAME"), "VelmoraDesk — peer");
  EXPECT_EQ(wm_name(dpy(), window_->window()),
            (std::pair<std::string, std::string>("UTF8_STRING", "VelmoraDesk — peer")));

  const std::string title = "VelmoraDesk — peer — 60 fps · 12 ms · 8.0 Mbit/s · direct · lost 0";
  window_->set_viewer_title(title);
  XSync(window_->connection().get(), False);
  EXPECT_EQ(utf8_property(dpy(), window_->window(), "_NET_WM_NAME"), title);
  EXPECT_EQ(wm_name(dpy(), window_->window()),
            (std::pair<std::string, std::string>("UTF8_STRING", title)));

  // Latin-1 text is a plain STRING, which every client reads.
  window_->set_viewer_title("Caf\u00e9 peer");
  XSync(window_->connection().get(), False);
  char* fetched = nullptr;
  ASSERT_TRUE(XFetchName(dpy(), window_->window(), &fetched));
  EXPECT_STREQ(fetched, "Caf\xe9 peer");
  XFree(fetched);
  EXPECT_EQ(utf8_property(dpy(), window_->window(), "_NET_WM_NAME"), "Caf\u00e9 peer");

  window_->set_viewer_title("");
  XSync(window_->connection().get(), False);
  EXPECT_EQ(utf8_property(dpy(), window_->window(), "_NET_WM_NAME"), "");
}

struct ShownCursor {
  int width = 0, height = 0, xhot = 0, yhot = 0;
  std::vector<uint32_t> argb;
};

ShownCursor shown_cursor(Display* display) {
  ShownCursor shown;
  XFixesCursorImage* image = XFixesGetCursorImage(display);
  if (image == nullptr) return shown;
  shown.width = image->width;
  shown.height = image->height;
  shown.xhot = image->xhot;
  shown.yhot = image->yhot;
  for (int i = 0; i < image->width * image->height; ++i) {
    shown.argb.push_back(static_cast<uint32_t>(image->pixels[i]));
  }
  XFree(image);
  return shown;
}

TEST_F(X11ViewerWindowTest, RemoteCursorIsShownInsideTheWindowAndBadShapesKeepIt) {
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(dpy(), &event_base, &error_base)) GTEST_SKIP() << "no XFixes";
  XTestFakeMotionEvent(dpy(), 0, 400, 300, CurrentTime);
  XSync(dpy(), False);

  // 2 x 2: opaque red, half-transparent white, fully transparent green, opaque blue.
  const std::vector<uint8_t> rgba = {255, 0,   0, 255, 255, 255, 255, 128,
                                     0,   255, 0, 0,   0,   0,   255, 255};
  window_->apply_remote_cursor(2, 2, 1, 0, rgba);
  XSync(dpy(), False);
  ShownCursor shown = shown_cursor(dpy());
  EXPECT_EQ(shown.width, 2);
  EXPECT_EQ(shown.height, 2);
  EXPECT_EQ(shown.xhot, 1);
  EXPECT_EQ(shown.yhot, 0);
  EXPECT_EQ(shown.argb,
            (std::vector<uint32_t>{0xFFFF0000u, 0x80808080u, 0x00000000u, 0xFF0000FFu}));

  // A bad shape leaves the cursor as it is.
  window_->apply_remote_cursor(2, 2, 0, 0, std::span(rgba).first(15));
  window_->apply_remote_cursor(0, 2, 0, 0, rgba);
  window_->apply_remote_cursor(-2, -2, 0, 0, rgba);
  XSync(dpy(), False);
  EXPECT_EQ(shown_cursor(dpy()).argb, shown.argb);

  // A new shape replaces it.
  const std::vector<uint8_t> one = {0, 0, 255, 255};
  window_->apply_remote_cursor(1, 1, 0, 0, one);
  XSync(dpy(), False);
  EXPECT_EQ(shown_cursor(dpy()).argb, std::vector<uint32_t>{0xFF0000FFu});
  window_->pump();
}

}  // namespace
}  // namespace velm::media::linux_platform
