#include "linux/xtest_input_sink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "linux/evdev_scancodes.hpp"
#include "support/recording_input_sink.hpp"
#include "support/xvfb_server.hpp"
#include "velm/media/input/input_injector.hpp"
#include "velm/media/input/key_map.hpp"

// X's headers last: their macros (None) clash with names in the message headers above.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "linux/x_connection.hpp"
#include "linux/x_input_recorder.hpp"

namespace velm::media::linux_platform {
namespace {

proto::InputEvent key(uint32_t usage, bool pressed) {
  proto::InputEvent event;
  event.mutable_key()->set_usb_hid_usage(usage);
  event.mutable_key()->set_pressed(pressed);
  return event;
}

proto::InputEvent text(const std::string& utf8) {
  proto::InputEvent event;
  event.mutable_text()->set_text(utf8);
  return event;
}

proto::InputEvent pointer_move(int32_t x, int32_t y) {
  proto::InputEvent event;
  event.mutable_pointermove()->set_x(x);
  event.mutable_pointermove()->set_y(y);
  return event;
}

proto::InputEvent pointer_relative(int32_t dx, int32_t dy) {
  proto::InputEvent event;
  event.mutable_pointermoverelative()->set_dx(dx);
  event.mutable_pointermoverelative()->set_dy(dy);
  return event;
}

proto::InputEvent button(int32_t number, bool pressed, int32_t x = 10, int32_t y = 10) {
  proto::InputEvent event;
  auto& b = *event.mutable_pointerbutton();
  b.set_button(number);
  b.set_pressed(pressed);
  b.set_x(x);
  b.set_y(y);
  return event;
}

proto::InputEvent scroll(int32_t dx, int32_t dy, int32_t unit) {
  proto::InputEvent event;
  auto& s = *event.mutable_scroll();
  s.set_delta_x(dx);
  s.set_delta_y(dy);
  s.set_unit(unit);
  return event;
}

// Keeps every record on its way to the X sink, so a test sees both ends.
class TeeSink : public InputSink {
 public:
  explicit TeeSink(std::shared_ptr<InputSink> x) : x_(std::move(x)) {}
  void send(std::span<const SyntheticInput> inputs) override {
    recorded_.set_virtual_screen(x_->virtual_screen());
    recorded_.send(inputs);
    x_->send(inputs);
  }
  VirtualScreen virtual_screen() const override { return x_->virtual_screen(); }
  std::vector<SyntheticInput> records() const { return recorded_.records(); }

 private:
  std::shared_ptr<InputSink> x_;
  testing::RecordingInputSink recorded_;
};

std::vector<KeySym> keyboard_mapping(Display* display) {
  int min_keycode = 0, max_keycode = 0, per_keycode = 0;
  XDisplayKeycodes(display, &min_keycode, &max_keycode);
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode),
                                    max_keycode - min_keycode + 1, &per_keycode);
  std::vector<KeySym> syms(map, map + (max_keycode - min_keycode + 1) * per_keycode);
  XFree(map);
  return syms;
}

// "KeyPress 38 (0x61) at 0,0; ..." for failure messages.
std::string describe(const std::vector<RecordedInput>& events) {
  static const char* const kNames[] = {
      "", "", "KeyPress", "KeyRelease", "ButtonPress", "ButtonRelease", "MotionNotify"};
  // The last few are enough to see where a sequence stopped.
  constexpr size_t kShown = 12;
  std::string text = std::to_string(events.size()) + " events, the last:";
  for (size_t i = events.size() > kShown ? events.size() - kShown : 0; i < events.size(); ++i) {
    const RecordedInput& event = events[i];
    const bool known = event.type >= KeyPress && event.type <= MotionNotify;
    text += std::string(" ") + (known ? kNames[event.type] : "?") + " " +
            std::to_string(event.detail) + " (keysym " + std::to_string(event.keysym) + ") at " +
            std::to_string(event.x) + "," + std::to_string(event.y) + ";";
  }
  return text;
}

bool is_key(const RecordedInput& event) {
  return event.type == KeyPress || event.type == KeyRelease;
}
bool is_button(const RecordedInput& event) {
  return event.type == ButtonPress || event.type == ButtonRelease;
}

// One Xvfb, the sink under test on it, a recorder and a plain connection for queries.
class XTestInputSinkTest : public ::testing::Test {
 protected:
  void start(uint32_t width, uint32_t height) {
    if (auto reason = testing::XvfbServer::missing_reason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    auto server = testing::XvfbServer::start(width, height);
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
    auto query = XConnection::open(server_->display_name());
    ASSERT_TRUE(query.has_value()) << query.error().message();
    query_ = std::move(*query);
    recorder_ = XInputRecorder::start(server_->display_name());
    ASSERT_NE(recorder_, nullptr) << "the test server has no RECORD extension";
    sink_ = make_xtest_input_sink(server_->display_name());
  }

  // What the sends so far delivered: closes them with Escape typed twice and takes the
  // events before the first of those. The recorder may hold the newest event back until
  // the server records another one, so the second Escape's release is not waited for; when
  // it comes late, the next call drops it.
  std::vector<RecordedInput> delivered(
      InputInjector& injector, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    for (int i = 0; i < 2; ++i) {
      injector.inject_input_event(key(0x29, true));
      injector.inject_input_event(key(0x29, false));
    }
    const unsigned escape = *scancode_to_x_keycode(ScanCode{0x01, false});
    const auto closing = [escape](const std::vector<RecordedInput>& events) -> size_t {
      for (size_t i = 0; i + 3 <= events.size(); ++i) {
        if (events[i].type == KeyPress && events[i].detail == escape &&
            events[i + 1].type == KeyRelease && events[i + 1].detail == escape &&
            events[i + 2].type == KeyPress && events[i + 2].detail == escape) {
          return i;
        }
      }
      return events.size();
    };
    const bool arrived = recorder_->wait_for(
        [&](const auto& events) { return closing(events) < events.size(); }, timeout);
    std::vector<RecordedInput> events = recorder_->events();
    EXPECT_TRUE(arrived) << "the closing Escapes never arrived; " << describe(events);
    events.resize(closing(events));
    if (!events.empty() && events.front().type == KeyRelease && events.front().detail == escape &&
        late_release_) {
      events.erase(events.begin());
    }
    late_release_ = recorder_->events().size() < closing(recorder_->events()) + 4;
    recorder_->clear();
    return events;
  }

  bool late_release_ = false;
  std::unique_ptr<testing::XvfbServer> server_;
  std::unique_ptr<XConnection> query_;
  std::unique_ptr<XInputRecorder> recorder_;
  std::shared_ptr<InputSink> sink_;
};

TEST_F(XTestInputSinkTest, EveryMappedUsageArrivesAsTheKeycodeTheEvdevTableReadsBack) {
  start(640, 480);
  if (IsSkipped()) return;
  InputInjector injector(sink_);
  std::vector<uint32_t> usages;
  for (uint32_t usage = kFirstMappedHidUsage; usage <= kLastMappedHidUsage; ++usage) {
    if (!hid_usage_to_scancode(usage)) continue;
    usages.push_back(usage);
    injector.inject_input_event(key(usage, true));
    injector.inject_input_event(key(usage, false));
  }
  ASSERT_EQ(usages.size(), kMappedHidUsageCount);
  const std::vector<RecordedInput> events = delivered(injector);
  ASSERT_EQ(events.size(), 2 * usages.size());
  for (size_t i = 0; i < usages.size(); ++i) {
    const ScanCode scan = *hid_usage_to_scancode(usages[i]);
    const RecordedInput& press = events[2 * i];
    const RecordedInput& release = events[2 * i + 1];
    EXPECT_EQ(press.type, KeyPress) << "usage " << std::hex << usages[i];
    EXPECT_EQ(release.type, KeyRelease) << "usage " << std::hex << usages[i];
    EXPECT_EQ(release.detail, press.detail);
    EXPECT_EQ(x_keycode_to_scancode(press.detail), scan) << "usage " << std::hex << usages[i];
  }
}

TEST_F(XTestInputSinkTest, TheServerKeymapNamesTheKeysOfTheEvdevTable) {
  start(640, 480);
  if (IsSkipped()) return;
  struct Case {
    uint32_t usage;
    KeySym keysym;
  };
  const Case cases[] = {
      {0x04, XK_a},         {0x1D, XK_z},
      {0x1E, XK_1},         {0x27, XK_0},
      {0x28, XK_Return},    {0x29, XK_Escape},
      {0x2A, XK_BackSpace}, {0x2B, XK_Tab},
      {0x2C, XK_space},     {0x31, XK_backslash},
      {0x35, XK_grave},     {0x39, XK_Caps_Lock},
      {0x3A, XK_F1},        {0x45, XK_F12},
      {0x46, XK_Print},     {0x47, XK_Scroll_Lock},
      {0x48, XK_Pause},     {0x49, XK_Insert},
      {0x4A, XK_Home},      {0x4B, XK_Prior},
      {0x4C, XK_Delete},    {0x4D, XK_End},
      {0x4E, XK_Next},      {0x4F, XK_Right},
      {0x50, XK_Left},      {0x51, XK_Down},
      {0x52, XK_Up},        {0x53, XK_Num_Lock},
      {0x54, XK_KP_Divide}, {0x55, XK_KP_Multiply},
      {0x58, XK_KP_Enter},  {0x62, XK_KP_Insert},
      {0x64, XK_less},      {0x65, XK_Menu},
      {0x67, XK_KP_Equal},  {0x68, XF86XK_Tools},  // the evdev keymap names F13 so
      {0xE0, XK_Control_L}, {0xE1, XK_Shift_L},
      {0xE2, XK_Alt_L},     {0xE3, XK_Super_L},
      {0xE4, XK_Control_R}, {0xE5, XK_Shift_R},
      {0xE7, XK_Super_R},
  };
  Display* display = query_->get();
  for (const Case& c : cases) {
    const std::optional<uint32_t> keycode = scancode_to_x_keycode(*hid_usage_to_scancode(c.usage));
    ASSERT_TRUE(keycode.has_value());
    EXPECT_EQ(XkbKeycodeToKeysym(display, static_cast<KeyCode>(*keycode), 0, 0), c.keysym)
        << "usage " << std::hex << c.usage;
  }
}

TEST_F(XTestInputSinkTest, TextTypesItsCharactersOnASpareKeycodeAndRestoresTheKeymap) {
  start(640, 480);
  if (IsSkipped()) return;
  const std::vector<KeySym> before = keyboard_mapping(query_->get());
  InputInjector injector(sink_);
  injector.inject_input_event(text("é€😀"));
  const std::vector<RecordedInput> events = delivered(injector);

  ASSERT_EQ(events.size(), 6u);
  const KeySym expected[] = {XK_eacute, 0x010020AC, 0x0101F600};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[2 * i].type, KeyPress);
    EXPECT_EQ(events[2 * i].keysym, expected[i]) << "character " << i;
    EXPECT_EQ(events[2 * i + 1].type, KeyRelease);
    EXPECT_EQ(events[2 * i + 1].detail, events[2 * i].detail);
    // The spare keycode is no key of the table, so no scan code reads it.
    EXPECT_FALSE(x_keycode_to_scancode(events[2 * i].detail).has_value());
  }
  // One change to type each character and one to restore it.
  EXPECT_EQ(recorder_->mapping_changes(), 6u);
  EXPECT_EQ(keyboard_mapping(query_->get()), before);
}

TEST_F(XTestInputSinkTest, AbsoluteMoveLandsOnTheExactPixelOfAWideScreen) {
  start(3840, 1080);
  if (IsSkipped()) return;
  auto tee = std::make_shared<TeeSink>(sink_);
  InputInjector injector(tee);
  EXPECT_EQ(tee->virtual_screen(), (VirtualScreen{0, 0, 3840, 1080}));

  injector.inject_input_event(pointer_move(1920, 540));
  ASSERT_EQ(tee->records().size(), 1u);
  EXPECT_EQ(tee->records()[0], SyntheticInput::mouse_event(32776, 32797, 0, 0xC001));
  std::vector<RecordedInput> events = delivered(injector);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, MotionNotify);
  EXPECT_EQ(events[0].x, 1920);
  EXPECT_EQ(events[0].y, 540);
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned mask = 0;
  XQueryPointer(query_->get(), DefaultRootWindow(query_->get()), &root, &child, &root_x, &root_y,
                &win_x, &win_y, &mask);
  EXPECT_EQ(root_x, 1920);
  EXPECT_EQ(root_y, 540);

  // Every pixel of the first and last row and column, in an order where no two neighbours
  // are the same pixel.
  std::vector<std::pair<int, int>> pixels;
  for (int x = 0; x < 3840; ++x) pixels.emplace_back(x, 0);
  for (int x = 3839; x >= 0; --x) pixels.emplace_back(x, 1079);
  for (int y = 1; y < 1080; ++y) pixels.emplace_back(0, y);
  for (int y = 1078; y >= 0; --y) pixels.emplace_back(3839, y);
  for (const auto& [x, y] : pixels) injector.inject_input_event(pointer_move(x, y));
  events = delivered(injector, std::chrono::seconds(60));
  ASSERT_EQ(events.size(), pixels.size());
  size_t misses = 0;
  for (size_t i = 0; i < pixels.size(); ++i) {
    if (events[i].x != pixels[i].first || events[i].y != pixels[i].second) {
      if (++misses <= 5) {
        ADD_FAILURE() << "moved to " << pixels[i].first << "," << pixels[i].second
                      << " but landed on " << events[i].x << "," << events[i].y;
      }
    }
  }
  EXPECT_EQ(misses, 0u);
}

TEST_F(XTestInputSinkTest, RelativeMoveMovesThePointerByItsOffset) {
  start(640, 480);
  if (IsSkipped()) return;
  InputInjector injector(sink_);
  injector.inject_input_event(pointer_move(100, 200));
  injector.inject_input_event(pointer_relative(-30, 45));
  const std::vector<RecordedInput> events = delivered(injector);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::make_pair(events[1].x, events[1].y), std::make_pair(70, 245));
}

TEST_F(XTestInputSinkTest, ButtonsArriveAsTheirXButtonsAtTheirPosition) {
  start(640, 480);
  if (IsSkipped()) return;
  struct Case {
    int32_t button;
    unsigned x_button;
  };
  const Case cases[] = {{1, 1}, {2, 3}, {3, 2}, {4, 8}, {5, 9}};
  InputInjector injector(sink_);
  for (const Case& c : cases) {
    injector.inject_input_event(button(c.button, true, 300, 200));
    injector.inject_input_event(button(c.button, false, 301, 201));
    std::vector<RecordedInput> events = delivered(injector);
    std::erase_if(events, [](const RecordedInput& e) { return e.type == MotionNotify; });
    ASSERT_EQ(events.size(), 2u) << "button " << c.button;
    EXPECT_EQ(events[0].type, ButtonPress);
    EXPECT_EQ(events[0].detail, c.x_button) << "button " << c.button;
    EXPECT_EQ(std::make_pair(events[0].x, events[0].y), std::make_pair(300, 200));
    EXPECT_EQ(events[1].type, ButtonRelease);
    EXPECT_EQ(events[1].detail, c.x_button) << "button " << c.button;
    EXPECT_EQ(std::make_pair(events[1].x, events[1].y), std::make_pair(301, 201));
  }
}

TEST_F(XTestInputSinkTest, WheelUnitsArriveAsWholeClicksOfTheWheelButtons) {
  start(640, 480);
  if (IsSkipped()) return;
  struct Case {
    int32_t dx;
    int32_t dy;
    std::vector<unsigned> clicks;
  };
  const Case cases[] = {
      {0, 120, {4}},    {0, -120, {5}}, {120, 0, {7}}, {-120, 0, {6}},
      {0, 240, {4, 4}}, {0, 60, {}},    {0, 60, {4}},  {-240, 120, {4, 6, 6}},
  };
  InputInjector injector(sink_);
  for (const Case& c : cases) {
    injector.inject_input_event(scroll(c.dx, c.dy, 1));
    const std::vector<RecordedInput> events = delivered(injector);
    std::vector<unsigned> clicks;
    for (size_t i = 0; i + 1 < events.size(); i += 2) {
      EXPECT_EQ(events[i].type, ButtonPress);
      EXPECT_EQ(events[i + 1].type, ButtonRelease);
      EXPECT_EQ(events[i + 1].detail, events[i].detail);
      clicks.push_back(events[i].detail);
    }
    EXPECT_EQ(events.size(), 2 * clicks.size());
    EXPECT_EQ(clicks, c.clicks) << "scroll " << c.dx << "," << c.dy;
  }
}

TEST_F(XTestInputSinkTest, FortyPixelsOfScrollMakeOneNotch) {
  start(640, 480);
  if (IsSkipped()) return;
  InputInjector injector(sink_);
  for (int i = 0; i < 39; ++i) injector.inject_input_event(scroll(0, -1, 2));
  EXPECT_TRUE(delivered(injector).empty());
  injector.inject_input_event(scroll(0, -1, 2));
  const std::vector<RecordedInput> events = delivered(injector);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, ButtonPress);
  EXPECT_EQ(events[0].detail, 5u);
  EXPECT_EQ(events[1].type, ButtonRelease);
  EXPECT_EQ(events[1].detail, 5u);
}

TEST_F(XTestInputSinkTest, DroppingTheInjectorReleasesEveryKeyAndButton) {
  start(640, 480);
  if (IsSkipped()) return;
  Display* display = query_->get();
  const uint32_t keys[] = {0x04, 0xE1, 0xE4, 0x58, 0x4F};  // A, left Shift, right Ctrl, ...
  auto injector = std::make_unique<InputInjector>(sink_);
  for (const uint32_t usage : keys) injector->inject_input_event(key(usage, true));
  for (int32_t number = 1; number <= 5; ++number) {
    injector->inject_input_event(button(number, true));
  }
  std::vector<RecordedInput> events = delivered(*injector);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), is_key), 5);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), is_button), 5);

  const auto held_keys = [display] {
    char keymap[32] = {};
    XQueryKeymap(display, keymap);
    int held = 0;
    for (const char byte : keymap) held += __builtin_popcount(static_cast<unsigned char>(byte));
    return held;
  };
  const auto held_buttons = [display] {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  };
  EXPECT_EQ(held_keys(), 5);
  EXPECT_EQ(held_buttons(), unsigned{Button1Mask | Button2Mask | Button3Mask});

  injector.reset();
  InputInjector closer(sink_);
  events = delivered(closer);
  EXPECT_EQ(events.size(), 10u) << describe(events);
  std::vector<unsigned> released_keys, released_buttons;
  for (const RecordedInput& event : events) {
    if (event.type == KeyRelease) released_keys.push_back(event.detail);
    if (event.type == ButtonRelease) released_buttons.push_back(event.detail);
  }
  std::vector<unsigned> pressed_keys;
  for (const uint32_t usage : keys) {
    pressed_keys.push_back(*scancode_to_x_keycode(*hid_usage_to_scancode(usage)));
  }
  std::sort(pressed_keys.begin(), pressed_keys.end());
  std::sort(released_keys.begin(), released_keys.end());
  std::sort(released_buttons.begin(), released_buttons.end());
  EXPECT_EQ(released_keys, pressed_keys);
  EXPECT_EQ(released_buttons, (std::vector<unsigned>{1, 2, 3, 8, 9}));
  EXPECT_EQ(held_keys(), 0);
  EXPECT_EQ(held_buttons(), 0u);
}

TEST(XTestInputSink, UnreachableServerGivesASinkThatSendsNothing) {
  const std::shared_ptr<InputSink> sink = make_xtest_input_sink(":65001");
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(sink->virtual_screen(), VirtualScreen{});
  const SyntheticInput move = SyntheticInput::mouse_event(100, 100, 0, kMouseEventAbsoluteMove);
  sink->send({&move, 1});
}

TEST(XTestInputSink, LostServerLeavesTheSinkHarmless) {
  VELM_START_XVFB_OR_SKIP(server, 320, 240);
  const std::shared_ptr<InputSink> sink = make_xtest_input_sink(server->display_name());
  EXPECT_EQ(sink->virtual_screen(), (VirtualScreen{0, 0, 320, 240}));
  server.reset();
  const SyntheticInput inputs[] = {
      SyntheticInput::mouse_event(100, 100, 0, kMouseEventAbsoluteMove),
      SyntheticInput::key_event(0x1E, kKeyEventScanCode),
      SyntheticInput::key_event(0xE9, kKeyEventUnicode),
  };
  sink->send(inputs);
  sink->send(inputs);
  EXPECT_EQ(sink->virtual_screen(), VirtualScreen{});
}

}  // namespace
}  // namespace velm::media::linux_platform
