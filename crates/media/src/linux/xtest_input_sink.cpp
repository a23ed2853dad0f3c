#include "linux/xtest_input_sink.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "linux/evdev_scancodes.hpp"
#include "linux/x_connection.hpp"
#include "linux/xtest_input_rules.hpp"
#include "velm/media/media_log.hpp"

namespace velm::media::linux_platform {
namespace {

constexpr std::string_view kLogTarget = "media::x11::input";

// Keysyms per keycode written to the spare keycode: both shift levels type the character.
constexpr int kSpareLevels = 2;

class XTestInputSink final : public InputSink {
 public:
  explicit XTestInputSink(std::unique_ptr<XConnection> x) : x_(std::move(x)) {
    Display* display = x_->get();
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (XTestQueryExtension(display, &event_base, &error_base, &major, &minor) == False) {
      media_log(MediaLogLevel::Error, kLogTarget, "cannot inject input",
                {{"error", "not available: XTEST extension"}, {"display", x_->name()}});
      x_.reset();
      return;
    }
    // Our fake events must not wait behind another client's grab of the server.
    XTestGrabControl(display, True);
    find_spare_keycode();
  }

  ~XTestInputSink() override {
    std::lock_guard guard(lock_);
    if (!usable()) return;
    release_character();
    XFlush(x_->get());
  }

  void send(std::span<const SyntheticInput> inputs) override {
    std::lock_guard guard(lock_);
    if (!usable()) return;
    std::optional<VirtualScreen> screen;
    for (const SyntheticInput& input : inputs) {
      switch (input.type) {
        case SyntheticInput::Type::Mouse:
          if ((input.mouse.flags & kMouseEventAbsolute) != 0 && !screen) {
            screen = root_screen();
          }
          send_mouse(input.mouse, screen.value_or(VirtualScreen{}));
          break;
        case SyntheticInput::Type::Keyboard:
          send_keyboard(input.keyboard);
          break;
      }
    }
    XFlush(x_->get());
    report_errors();
  }

  VirtualScreen virtual_screen() const override {
    std::lock_guard guard(lock_);
    if (!usable()) return {};
    return root_screen();
  }

 private:
  bool usable() const { return x_ != nullptr && !x_->lost(); }

  // The root window's size, asked of the server so that a resize shows at once.
  VirtualScreen root_screen() const {
    Display* display = x_->get();
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (XGetGeometry(display, DefaultRootWindow(display), &root, &x, &y, &width, &height, &border,
                     &depth) == 0) {
      return {};
    }
    return VirtualScreen{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
  }

  void send_mouse(const SyntheticMouse& record, const VirtualScreen& screen) {
    Display* display = x_->get();
    if ((record.flags & kMouseEventMove) != 0) {
      if ((record.flags & kMouseEventAbsolute) != 0) {
        XTestFakeMotionEvent(display, DefaultScreen(display),
                             absolute_to_pixel(record.dx, screen.width),
                             absolute_to_pixel(record.dy, screen.height), CurrentTime);
      } else {
        XTestFakeRelativeMotionEvent(display, record.dx, record.dy, CurrentTime);
      }
    }
    for (const XButtonAction& action : mouse_record_buttons(record)) {
      XTestFakeButtonEvent(display, action.button, action.press ? True : False, CurrentTime);
    }
    if ((record.flags & kMouseEventWheel) != 0) {
      click(vertical_wheel_.add(record.mouse_data), kXButtonWheelUp, kXButtonWheelDown);
    }
    if ((record.flags & kMouseEventHWheel) != 0) {
      click(horizontal_wheel_.add(record.mouse_data), kXButtonWheelRight, kXButtonWheelLeft);
    }
  }

  // `clicks` clicks of `positive` (or of `negative` when below zero).
  void click(int32_t clicks, unsigned positive, unsigned negative) {
    Display* display = x_->get();
    const unsigned button = clicks > 0 ? positive : negative;
    for (int64_t i = 0; i < (clicks > 0 ? int64_t{clicks} : -int64_t{clicks}); ++i) {
      XTestFakeButtonEvent(display, button, True, CurrentTime);
      XTestFakeButtonEvent(display, button, False, CurrentTime);
    }
  }

  void send_keyboard(const SyntheticKeyboard& record) {
    const bool release = (record.flags & kKeyEventKeyUp) != 0;
    if ((record.flags & kKeyEventUnicode) != 0) {
      send_unit(record.scan, release);
      return;
    }
    if ((record.flags & kKeyEventScanCode) == 0) return;
    const ScanCode scan{record.scan, (record.flags & kKeyEventExtendedKey) != 0};
    const std::optional<uint32_t> keycode = scancode_to_x_keycode(scan);
    if (!keycode || *keycode < static_cast<uint32_t>(min_keycode_) ||
        *keycode > static_cast<uint32_t>(max_keycode_)) {
      return;
    }
    XTestFakeKeyEvent(x_->get(), *keycode, release ? False : True, CurrentTime);
  }

  // Units come as a down and an up each; a pair's character is typed at its low unit.
  void send_unit(uint16_t unit, bool release) {
    if (release) {
      if (unit >= 0xD800 && unit <= 0xDBFF) return;
      release_character();
      return;
    }
    const std::optional<char32_t> character = utf16_unit_down(unit, pending_high_);
    if (!character) return;
    release_character();
    press_character(*character);
  }

  void press_character(char32_t character) {
    const KeySym keysym = character_keysym(character);
    if (keysym == NoSymbol || spare_keycode_ == 0) return;
    Display* display = x_->get();
    std::vector<KeySym> syms(static_cast<size_t>(spare_syms_.size()), NoSymbol);
    for (size_t i = 0; i < syms.size() && i < kSpareLevels; ++i) syms[i] = keysym;
    XChangeKeyboardMapping(display, spare_keycode_, static_cast<int>(syms.size()), syms.data(), 1);
    XTestFakeKeyEvent(display, spare_keycode_, True, CurrentTime);
    character_held_ = true;
  }

  // Releases the character on the spare keycode and gives the keycode its symbols back.
  void release_character() {
    if (!character_held_) return;
    Display* display = x_->get();
    XTestFakeKeyEvent(display, spare_keycode_, False, CurrentTime);
    XChangeKeyboardMapping(display, spare_keycode_, static_cast<int>(spare_syms_.size()),
                           spare_syms_.data(), 1);
    character_held_ = false;
  }

  // A keycode without symbols and outside the scan code table, from the top: typing a
  // character there never shadows a key of the keyboard.
  void find_spare_keycode() {
    Display* display = x_->get();
    XDisplayKeycodes(display, &min_keycode_, &max_keycode_);
    int per_keycode = 0;
    const int count = max_keycode_ - min_keycode_ + 1;
    KeySym* map =
        XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode_), count, &per_keycode);
    if (map == nullptr || per_keycode <= 0) {
      if (map != nullptr) XFree(map);
      media_log(MediaLogLevel::Warn, kLogTarget, "no spare keycode: text is not injected",
                {{"display", x_->name()}});
      return;
    }
    for (int keycode = max_keycode_; keycode >= min_keycode_; --keycode) {
      if (x_keycode_to_scancode(static_cast<uint32_t>(keycode))) continue;
      const KeySym* syms = map + static_cast<ptrdiff_t>(keycode - min_keycode_) * per_keycode;
      bool empty = true;
      for (int i = 0; i < per_keycode; ++i) empty = empty && syms[i] == NoSymbol;
      if (!empty) continue;
      spare_keycode_ = static_cast<KeyCode>(keycode);
      spare_syms_.assign(syms, syms + per_keycode);
      break;
    }
    XFree(map);
    if (spare_keycode_ == 0) {
      media_log(MediaLogLevel::Warn, kLogTarget, "no spare keycode: text is not injected",
                {{"display", x_->name()}});
    }
  }

  // Errors of earlier requests (a keycode the server refused) are logged, never fatal.
  void report_errors() {
    if (auto error = x_->take_error()) {
      media_log(MediaLogLevel::Warn, kLogTarget, "input injection failed",
                {{"error", x_call_failure("XTestFakeInput", *error).message()}});
    }
  }

  mutable std::mutex lock_;
  // Everything below is guarded by lock_.
  std::unique_ptr<XConnection> x_;
  int min_keycode_ = 0;
  int max_keycode_ = 0;
  KeyCode spare_keycode_ = 0;
  std::vector<KeySym> spare_syms_;  // the spare keycode's own symbols, restored after use
  bool character_held_ = false;
  std::optional<uint16_t> pending_high_;
  WheelCarry vertical_wheel_;
  WheelCarry horizontal_wheel_;
};

// Sends nothing: the server was out of reach when the sink was made.
class UnreachableInputSink final : public InputSink {
 public:
  void send(std::span<const SyntheticInput>) override {}
  VirtualScreen virtual_screen() const override { return {}; }
};

}  // namespace

std::shared_ptr<InputSink> make_xtest_input_sink(const std::string& x_display) {
  auto connection = XConnection::open(x_display);
  if (!connection) {
    media_log(MediaLogLevel::Error, kLogTarget, "cannot inject input",
              {{"error", connection.error().message()}, {"display", x_display}});
    return std::make_shared<UnreachableInputSink>();
  }
  return std::make_shared<XTestInputSink>(std::move(*connection));
}

}  // namespace velm::media::linux_platform
