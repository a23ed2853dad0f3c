#include "injection_check.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include "linux/evdev_scancodes.hpp"
#include "linux/x_connection.hpp"
#include "linux/xtest_input_sink.hpp"
#include "velm/media/input/input_injector.hpp"
#include "velm/media/input/key_map.hpp"

// Last: Xlib's macros (Status, None) would break the protocol headers above.
#include <X11/Xlib.h>

namespace velm::media_probe {
namespace {

using media::linux_platform::XConnection;

// Another client sees XTest input about 0.2 ms after the flush; this leaves room for a busy
// machine without letting a lost event stall the probe.
constexpr auto kObserveTimeout = std::chrono::milliseconds(500);
constexpr auto kObservePoll = std::chrono::milliseconds(1);

// A, Enter, right arrow (extended), keypad Enter (extended), left Shift.
constexpr uint32_t kKeyUsages[] = {0x04, 0x28, 0x4F, 0x58, 0xE1};

// Polls `seen` until it holds or the time-out passes; its last answer.
template <class Seen>
bool observe(Seen seen) {
  const auto deadline = std::chrono::steady_clock::now() + kObserveTimeout;
  while (true) {
    if (seen()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kObservePoll);
  }
}

bool key_down(Display* display, uint32_t keycode) {
  char keys[32] = {};
  XQueryKeymap(display, keys);
  return (static_cast<unsigned char>(keys[keycode / 8]) >> (keycode % 8)) & 1;
}

proto::InputEvent pointer_move(int32_t x, int32_t y) {
  proto::InputEvent event;
  event.mutable_pointermove()->set_x(x);
  event.mutable_pointermove()->set_y(y);
  return event;
}

proto::InputEvent key(uint32_t usage, bool pressed) {
  proto::InputEvent event;
  event.mutable_key()->set_usb_hid_usage(usage);
  event.mutable_key()->set_pressed(pressed);
  return event;
}

}  // namespace

bool InjectionReport::pointer_pass() const {
  if (pointer.empty()) return false;
  for (const PointerSample& sample : pointer) {
    if (!sample.pass) return false;
  }
  return true;
}

bool InjectionReport::keys_pass() const {
  if (keys.empty()) return false;
  for (const KeySample& sample : keys) {
    if (!sample.pass) return false;
  }
  return true;
}

media::MediaResult<InjectionReport> check_injection(const std::string& display,
                                                    unsigned long focus_window) {
  auto observer = XConnection::open(display);
  if (!observer) return velm::unexpected(std::move(observer.error()));
  Display* x_display = (*observer)->get();
  const Window root = DefaultRootWindow(x_display);

  std::shared_ptr<media::InputSink> sink = media::linux_platform::make_xtest_input_sink(display);
  const media::VirtualScreen screen = sink->virtual_screen();
  InjectionReport report;
  report.screen_width = screen.width;
  report.screen_height = screen.height;
  media::InputInjector injector(sink);

  const int32_t right = screen.width - 1;
  const int32_t bottom = screen.height - 1;
  const std::pair<int32_t, int32_t> targets[] = {
      {0, 0},  {right, bottom}, {right, 0}, {0, bottom}, {screen.width / 2, screen.height / 3},
      {17, 29}};
  for (const auto& [x, y] : targets) {
    PointerSample sample{x, y};
    injector.inject_input_event(pointer_move(screen.x + x, screen.y + y));
    sample.pass = observe([&] {
      Window root_return = 0;
      Window child = 0;
      int root_x = -1;
      int root_y = -1;
      int window_x = 0;
      int window_y = 0;
      unsigned int mask = 0;
      XQueryPointer(x_display, root, &root_return, &child, &root_x, &root_y, &window_x, &window_y,
                    &mask);
      sample.seen_x = root_x;
      sample.seen_y = root_y;
      return root_x == x && root_y == y;
    });
    report.pointer.push_back(sample);
  }

  Window previous_focus = PointerRoot;
  int previous_revert = RevertToPointerRoot;
  XGetInputFocus(x_display, &previous_focus, &previous_revert);
  XSetInputFocus(x_display, focus_window, RevertToPointerRoot, CurrentTime);
  Window focused = 0;
  int revert = 0;
  XGetInputFocus(x_display, &focused, &revert);
  report.keys_in_probe_window = focused == focus_window;
  for (const uint32_t usage : kKeyUsages) {
    KeySample sample{usage};
    const auto scan = media::hid_usage_to_scancode(usage);
    const auto keycode =
        scan ? media::linux_platform::scancode_to_x_keycode(*scan) : std::optional<uint32_t>();
    if (keycode) {
      sample.keycode = *keycode;
      injector.inject_input_event(key(usage, true));
      sample.seen_down = observe([&] { return key_down(x_display, *keycode); });
      injector.inject_input_event(key(usage, false));
      sample.seen_up = observe([&] { return !key_down(x_display, *keycode); });
      sample.pass = sample.seen_down && sample.seen_up;
    }
    report.keys.push_back(sample);
  }
  XSetInputFocus(x_display, previous_focus, previous_revert, CurrentTime);
  XSync(x_display, False);
  if ((*observer)->lost()) return velm::unexpected(media::linux_platform::x_connection_lost());
  return report;
}

}  // namespace velm::media_probe
