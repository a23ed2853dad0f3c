#include "velm/media/input/input_injector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/recording_input_sink.hpp"

namespace velm::media {
namespace {

using testing::RecordingInputSink;
using Batch = std::vector<SyntheticInput>;

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Records written out with the platform's flag values, so a wrong named constant shows.
SyntheticInput mouse(int32_t dx, int32_t dy, int32_t data, uint32_t flags) {
  return SyntheticInput::mouse_event(dx, dy, data, flags);
}
SyntheticInput key(uint16_t scan, uint32_t flags) { return SyntheticInput::key_event(scan, flags); }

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

proto::InputEvent button(int32_t number, bool pressed, int32_t x = 0, int32_t y = 0) {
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

proto::InputEvent key_event(uint32_t usage, bool pressed) {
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

proto::InputEvent key_state_sync(std::initializer_list<uint32_t> usages,
                                 std::initializer_list<int32_t> buttons = {}) {
  proto::InputEvent event;
  auto& sync = *event.mutable_keystatesync();
  for (const uint32_t usage : usages) sync.add_pressed_hid_usages(usage);
  for (const int32_t b : buttons) sync.add_pressed_buttons(b);
  return event;
}

proto::InputEvent release_all() {
  proto::InputEvent event;
  event.mutable_releaseall();
  return event;
}

constexpr uint32_t kLeftShift = 0xE1;
constexpr uint32_t kRightAlt = 0xE6;
constexpr uint32_t kUsageA = 0x04;

class InputInjectorTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingInputSink> sink =
      std::make_shared<RecordingInputSink>(VirtualScreen{-1920, 0, 3840, 1080});
  std::optional<InputInjector> injector{std::in_place, sink};

  // The batches sent since the last call.
  std::vector<Batch> take() {
    auto batches = sink->batches();
    sink->clear();
    return batches;
  }
};

TEST_F(InputInjectorTest, MapsAbsolutePositionsOverTheVirtualScreenClamped) {
  struct Case {
    VirtualScreen screen;
    int32_t x, y;
    int32_t expected_x, expected_y;
  };
  const VirtualScreen two_displays{-1920, 0, 3840, 1080};
  const Case cases[] = {
      {two_displays, -1920, 0, 0, 0},
      {two_displays, 1919, 1079, 65535, 65535},
      {two_displays, 0, 540, 32776, 32797},
      {two_displays, -1921, -1, 0, 0},           // left of and above the screen
      {two_displays, 1920, 1080, 65535, 65535},  // just past the far corner
      {two_displays, kMin, kMax, 0, 65535},
      {two_displays, kMax, kMin, 65535, 0},
      // One pixel wide or high divides by 1: no division by zero.
      {{5, 7, 1, 1}, 5, 7, 0, 0},
      {{5, 7, 1, 1}, 6, 8, 65535, 65535},
      // A degenerate size reported by the platform still divides by 1.
      {{0, 0, 0, -4}, 1, 1, 65535, 65535},
      // Distances across the whole 32-bit range do not wrap.
      {{kMin, kMin, kMax, kMax}, kMax, kMax, 65535, 65535},
      {{kMax, kMax, 2, 2}, kMin, kMin, 0, 0},
  };
  for (const auto& c : cases) {
    sink->set_virtual_screen(c.screen);
    injector->inject_input_event(pointer_move(c.x, c.y));
    EXPECT_EQ(take(), (std::vector<Batch>{{mouse(c.expected_x, c.expected_y, 0, 0xC001)}}))
        << "(" << c.x << ", " << c.y << ") on " << c.screen.width << "x" << c.screen.height
        << " at (" << c.screen.x << ", " << c.screen.y << ")";
  }
}

TEST_F(InputInjectorTest, ReadsTheVirtualScreenForEveryAbsoluteEvent) {
  injector->inject_input_event(pointer_move(0, 540));
  sink->set_virtual_screen({0, 0, 1920, 1080});
  injector->inject_input_event(pointer_move(0, 540));
  injector->inject_input_event(button(1, true, 1919, 0));
  EXPECT_EQ(take(), (std::vector<Batch>{
                        {mouse(32776, 32797, 0, 0xC001)},
                        {mouse(0, 32797, 0, 0xC001)},
                        {mouse(65535, 0, 0, 0xC001), mouse(0, 0, 0, 0x0002)},
                    }));
}

TEST_F(InputInjectorTest, SendsRelativeMovesUnchanged) {
  injector->inject_input_event(pointer_relative(-7, 12));
  injector->inject_input_event(pointer_relative(kMin, kMax));
  EXPECT_EQ(take(),
            (std::vector<Batch>{{mouse(-7, 12, 0, 0x0001)}, {mouse(kMin, kMax, 0, 0x0001)}}));
}

TEST_F(InputInjectorTest, SendsEachButtonAsOneCallOfMoveAndButton) {
  struct Case {
    int32_t number;
    bool pressed;
    int32_t data;
    uint32_t flags;
  };
  const Case cases[] = {
      {1, true, 0, 0x0002}, {1, false, 0, 0x0004}, {2, true, 0, 0x0008}, {2, false, 0, 0x0010},
      {3, true, 0, 0x0020}, {3, false, 0, 0x0040}, {4, true, 1, 0x0080}, {4, false, 1, 0x0100},
      {5, true, 2, 0x0080}, {5, false, 2, 0x0100},
  };
  for (const auto& c : cases) {
    injector->inject_input_event(button(c.number, c.pressed, 0, 540));
    EXPECT_EQ(take(),
              (std::vector<Batch>{{mouse(32776, 32797, 0, 0xC001), mouse(0, 0, c.data, c.flags)}}))
        << "button " << c.number << (c.pressed ? " pressed" : " released");
    EXPECT_EQ(injector->pressed_buttons().contains(static_cast<uint32_t>(c.number)), c.pressed)
        << "button " << c.number;
  }
}

TEST_F(InputInjectorTest, IgnoresButtonsOutsideOneToFive) {
  for (const int32_t number : {0, 6, -1, kMin, kMax}) {
    injector->inject_input_event(button(number, true, 10, 10));
    injector->inject_input_event(button(number, false, 10, 10));
  }
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(injector->pressed_buttons().empty());
}

TEST_F(InputInjectorTest, ScrollsInWheelUnitsWithoutOverflow) {
  struct Case {
    int32_t dx, dy, unit;
    std::vector<Batch> expected;
  };
  const Case cases[] = {
      {0, -1, 2, {{mouse(0, 0, -3, 0x0800)}}},                           // a pixel is 3 units
      {0, 120, 1, {{mouse(0, 0, 120, 0x0800)}}},                         // lines pass through
      {5, 0, 2, {{mouse(0, 0, 15, 0x1000)}}},                            // horizontal alone
      {-2, 7, 2, {{mouse(0, 0, 21, 0x0800), mouse(0, 0, -6, 0x1000)}}},  // vertical first
      {1, 1, 0, {{mouse(0, 0, 1, 0x0800), mouse(0, 0, 1, 0x1000)}}},     // unit 0 reads as 1
      {-40, 0, 7, {{mouse(0, 0, -40, 0x1000)}}},                         // unknown unit too
      {0, 0, 2, {}},                                                     // nothing to send
      {0, 0, 1, {}},
      // Peer extremes: pixels saturate to 32 bits, lines pass through.
      {0, kMax, 2, {{mouse(0, 0, kMax, 0x0800)}}},
      {0, kMin, 2, {{mouse(0, 0, kMin, 0x0800)}}},
      {kMin, kMax, 2, {{mouse(0, 0, kMax, 0x0800), mouse(0, 0, kMin, 0x1000)}}},
      {17'895'698, 0, 2, {{mouse(0, 0, 53'687'094, 0x1000)}}},  // just past 32-bit x 120
      {kMax, kMin, 1, {{mouse(0, 0, kMin, 0x0800), mouse(0, 0, kMax, 0x1000)}}},
      {0, -1, 2, {{mouse(0, 0, -3, 0x0800)}}},  // the extremes left no carry behind
  };
  for (const auto& c : cases) {
    injector->inject_input_event(scroll(c.dx, c.dy, c.unit));
    EXPECT_EQ(take(), c.expected) << c.dx << ", " << c.dy << " unit " << c.unit;
    EXPECT_EQ(injector->wheel_remainder_x(), 0);
    EXPECT_EQ(injector->wheel_remainder_y(), 0);
  }
}

TEST(ScrollWheelUnits, CarriesTheRemainderWithTheSignOfTheValue) {
  struct Case {
    int32_t delta, unit, remainder_before;
    int32_t units, remainder_after;
  };
  const Case cases[] = {
      {0, 2, 39, 0, 39},                             // 39 / 40 rounds toward zero
      {0, 2, -39, 0, -39},       {1, 2, 39, 3, 39},  // 159 = 3 x 40 + 39
      {-1, 2, 39, -2, -1},                           // -81 = -2 x 40 - 1
      {kMax, 2, 39, kMax, 39},                       // saturated; the carry is still the true one
      {kMin, 2, -39, kMin, -39}, {7, 1, 25, 7, 25},  // other units leave the carry alone
  };
  for (const auto& c : cases) {
    int32_t remainder = c.remainder_before;
    EXPECT_EQ(scroll_wheel_units(c.delta, c.unit, remainder), c.units)
        << c.delta << " unit " << c.unit << " carry " << c.remainder_before;
    EXPECT_EQ(remainder, c.remainder_after) << c.delta << " carry " << c.remainder_before;
  }
}

TEST_F(InputInjectorTest, SendsKeysByScanCodeAndTracksWhatIsHeld) {
  struct Step {
    uint32_t usage;
    bool pressed;
    std::vector<Batch> expected;
    std::set<uint32_t> held_after;
  };
  const Step steps[] = {
      {kLeftShift, true, {{key(0x2A, 0x0008)}}, {kLeftShift}},
      {0xE4, true, {{key(0x1D, 0x0009)}}, {kLeftShift, 0xE4}},  // right Ctrl: extended
      {0x66, true, {}, {kLeftShift, 0xE4}},                     // Power has no scan code
      {0x100, true, {}, {kLeftShift, 0xE4}},
      {0xE4, false, {{key(0x1D, 0x000B)}}, {kLeftShift}},
      {kUsageA, false, {{key(0x1E, 0x000A)}}, {kLeftShift}},  // a release is sent even if not held
      {kLeftShift, false, {{key(0x2A, 0x000A)}}, {}},
  };
  for (const auto& s : steps) {
    injector->inject_input_event(key_event(s.usage, s.pressed));
    EXPECT_EQ(take(), s.expected) << "usage 0x" << std::hex << s.usage;
    EXPECT_EQ(injector->pressed_keys(), s.held_after) << "usage 0x" << std::hex << s.usage;
  }
}

TEST_F(InputInjectorTest, DroppingReleasesWhatIsHeldInOneCall) {
  injector->inject_input_event(key_event(kLeftShift, true));
  take();
  injector.reset();
  EXPECT_EQ(take(), (std::vector<Batch>{{key(0x2A, 0x000A)}}));
}

TEST_F(InputInjectorTest, DroppingWithNothingHeldSendsNothing) {
  injector->inject_input_event(key_event(kLeftShift, true));
  injector->inject_input_event(key_event(kLeftShift, false));
  injector->inject_input_event(button(3, true));
  injector->inject_input_event(button(3, false));
  take();
  injector.reset();
  EXPECT_TRUE(take().empty());
}

TEST_F(InputInjectorTest, ReleaseAllLetsGoOfKeysThenButtonsWithoutAMove) {
  injector->inject_input_event(key_event(kRightAlt, true));
  injector->inject_input_event(key_event(kUsageA, true));
  injector->inject_input_event(button(4, true, 100, 100));
  injector->inject_input_event(button(1, true, 100, 100));
  take();

  injector->inject_input_event(release_all());
  const auto batches = take();
  ASSERT_EQ(batches.size(), 1u);
  const Batch& batch = batches[0];
  ASSERT_EQ(batch.size(), 4u);
  // Keys in any order, then buttons in any order.
  const std::vector<SyntheticInput> keys(batch.begin(), batch.begin() + 2);
  const std::vector<SyntheticInput> buttons(batch.begin() + 2, batch.end());
  EXPECT_TRUE(std::is_permutation(keys.begin(), keys.end(),
                                  std::vector{key(0x38, 0x000B), key(0x1E, 0x000A)}.begin()));
  EXPECT_TRUE(
      std::is_permutation(buttons.begin(), buttons.end(),
                          std::vector{mouse(0, 0, 0, 0x0004), mouse(0, 0, 1, 0x0100)}.begin()));
  EXPECT_TRUE(injector->pressed_keys().empty());
  EXPECT_TRUE(injector->pressed_buttons().empty());

  injector->inject_input_event(release_all());
  injector.reset();
  EXPECT_TRUE(take().empty());
}

TEST_F(InputInjectorTest, KeyStateSyncReleasesUnlistedKeysOnly) {
  injector->inject_input_event(key_event(kLeftShift, true));
  injector->inject_input_event(key_event(kUsageA, true));
  injector->inject_input_event(button(1, true));
  take();

  // Listing a key that is not held does not press it.
  injector->inject_input_event(key_state_sync({kUsageA, 0x05}, {1}));
  EXPECT_EQ(take(), (std::vector<Batch>{{key(0x2A, 0x000A)}}));
  EXPECT_EQ(injector->pressed_keys(), (std::set<uint32_t>{kUsageA}));

  injector->inject_input_event(key_event(kLeftShift, true));
  take();
  // No keys listed: every held key goes, one call each; buttons are left as they are.
  injector->inject_input_event(key_state_sync({}));
  const auto batches = take();
  EXPECT_TRUE(
      std::is_permutation(batches.begin(), batches.end(),
                          std::vector<Batch>{{key(0x2A, 0x000A)}, {key(0x1E, 0x000A)}}.begin()));
  EXPECT_EQ(batches.size(), 2u);
  EXPECT_TRUE(injector->pressed_keys().empty());
  EXPECT_EQ(injector->pressed_buttons(), (std::set<uint32_t>{1}));

  injector.reset();
  EXPECT_EQ(take(), (std::vector<Batch>{{mouse(0, 0, 0, 0x0004)}}));
}

TEST_F(InputInjectorTest, TypesTextAsUtf16UnitsInOneCall) {
  struct Case {
    std::string utf8;
    std::vector<uint16_t> units;
  };
  const Case cases[] = {
      {"a", {0x61}},
      {"\xC3\xA9\xE2\x82\xAC", {0xE9, 0x20AC}},       // é€
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},         // U+1F600 as a pair
      {"x\xF4\x8F\xBF\xBF", {0x78, 0xDBFF, 0xDFFF}},  // U+10FFFF
      {"", {}},
  };
  for (const auto& c : cases) {
    injector->inject_input_event(text(c.utf8));
    std::vector<Batch> expected;
    if (!c.units.empty()) {
      Batch batch;
      for (const uint16_t unit : c.units) {
        batch.push_back(key(unit, 0x0004));
        batch.push_back(key(unit, 0x0006));
      }
      expected.push_back(batch);
    }
    EXPECT_EQ(take(), expected) << c.utf8;
  }
  EXPECT_TRUE(injector->pressed_keys().empty());
}

TEST_F(InputInjectorTest, IgnoresTouchGlobalActionAndEventsWithoutAKind) {
  injector->inject_input_event(key_event(kUsageA, true));
  take();
  proto::InputEvent touch;
  auto& point = *touch.mutable_touch()->add_points();
  point.set_x(10);
  point.set_y(10);
  proto::InputEvent action;
  action.mutable_globalaction()->set_action(2);
  for (const auto& event : {touch, action, proto::InputEvent{}}) {
    injector->inject_input_event(event);
  }
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(injector->pressed_keys(), (std::set<uint32_t>{kUsageA}));
}

}  // namespace
}  // namespace velm::media
