// Replays the controller's input into the host desktop through an InputSink, remembering
// what it holds down so that it can let go of it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "velm/media/input_sink.hpp"
#include "velm/proto/input.pb.h"

namespace velm::media {

// One per host stream, owned by the task that receives the input datagrams; not
// thread-safe. Destruction releases every key and button still held.
//
// The sink is shared: the injector lives in a task whose end (an abort) comes
// asynchronously, and whoever supplied the sink (the platform, or a test reading what was
// sent) must still be able to use it after that end. It must not be null.
class InputInjector {
 public:
  explicit InputInjector(std::shared_ptr<InputSink> sink);
  ~InputInjector();

  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // Injects one event. Pointer positions are virtual-desktop pixels; outside numbers are
  // clamped or saturated, never wrapped. A button is one call of an absolute move and the
  // button; Text is one call of down/up pairs per UTF-16 unit; KeyStateSync releases each
  // held key it does not list (one call per key) and presses nothing; ReleaseAll is
  // release_all_input. Buttons other than 1 .. 5, keys without a scan code, events without
  // a kind, Touch and GlobalAction send nothing and change nothing.
  void inject_input_event(const proto::InputEvent& event);

  // Sends, in one batch, a key-up for every held key and then a button-up for every held
  // button; nothing when nothing is held. Both sets are empty afterwards.
  void release_all_input();

  // Usages this injector pressed and has not released (each has a scan code).
  const std::set<uint32_t>& pressed_keys() const { return pressed_keys_; }
  // Buttons 1 .. 5 this injector pressed and has not released.
  const std::set<uint32_t>& pressed_buttons() const { return pressed_buttons_; }
  // Carry of pixel scrolling below one wheel unit, per axis; always within -39 .. 39.
  int32_t wheel_remainder_x() const { return wheel_remainder_x_; }
  int32_t wheel_remainder_y() const { return wheel_remainder_y_; }

 private:
  void inject_button(const proto::PointerButton& button);
  void inject_scroll(const proto::Scroll& scroll);
  void inject_key(const proto::Key& key);
  void inject_text(const proto::Text& text);
  void sync_key_state(const proto::KeyStateSync& sync);

  std::shared_ptr<InputSink> sink_;
  std::set<uint32_t> pressed_keys_;
  std::set<uint32_t> pressed_buttons_;
  int32_t wheel_remainder_x_ = 0;
  int32_t wheel_remainder_y_ = 0;
};

// The absolute record coordinates (0 .. 65535 on each axis) of desktop point (x, y) on
// `screen`: (x - origin) x 65535 / max(size - 1, 1) in 64 bits, toward zero, clamped.
struct AbsolutePoint {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const AbsolutePoint&, const AbsolutePoint&) = default;
};
AbsolutePoint absolute_point(const VirtualScreen& screen, int32_t x, int32_t y);

// One axis of a scroll in wheel units. For pixels, `remainder` carries the part below one
// wheel unit (3 wheel units a pixel) and is updated; the 64-bit result is saturated to 32
// bits. Any other unit passes `delta` through and leaves `remainder` alone.
int32_t scroll_wheel_units(int32_t delta, int32_t unit, int32_t& remainder);

}  // namespace velm::media
