#include "windows_rules/window_messages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velm::media::windows_rules {
namespace {

using Kind = ViewerWindowEvent::Kind;
using Capture = WindowMessageOutcome::Capture;

// lparam of a key message: repeat count 1, the scan code, the extended flag, and (for system
// keys) the context bit 29 that says Alt is down.
int64_t key_lparam(uint32_t scan_code, bool extended = false, bool alt = false) {
  return 1 | (int64_t{scan_code} << 16) | (extended ? int64_t{1} << 24 : 0) |
         (alt ? int64_t{1} << 29 : 0);
}
// lparam of a key release: previous state (30) and transition (31) bits set as well.
int64_t key_up_lparam(uint32_t scan_code, bool alt = false) {
  return key_lparam(scan_code, false, alt) | (int64_t{3} << 30);
}
// lparam of a mouse message: x and y as 16-bit words.
int64_t point(int32_t x, int32_t y) {
  return int64_t{static_cast<uint16_t>(x)} | (int64_t{static_cast<uint16_t>(y)} << 16);
}
// wparam with `high` in the high word and key-state flags (MK_LBUTTON | MK_SHIFT) in the low
// word, which the translation must not read as part of the value.
uint64_t high_word_wparam(int32_t high) {
  return (uint64_t{static_cast<uint16_t>(high)} << 16) | 0x0005;
}

ViewerWindowEvent event(Kind kind, uint32_t first = 0, uint32_t second = 0, uint8_t detail = 0,
                        uint8_t pressed = 0) {
  ViewerWindowEvent e;
  e.kind = kind;
  e.detail = detail;
  e.pressed = pressed;
  e.first = first;
  e.second = second;
  return e;
}
uint32_t as_u32(int32_t value) { return static_cast<uint32_t>(value); }

WindowMessageOutcome queued(ViewerWindowEvent e, Capture capture = Capture::Keep) {
  WindowMessageOutcome outcome;
  outcome.event = e;
  outcome.capture = capture;
  return outcome;
}
WindowMessageOutcome to_default() {
  WindowMessageOutcome outcome;
  outcome.default_handling = true;
  return outcome;
}
const WindowMessageOutcome kNothing{};

struct Message {
  uint32_t number;
  uint64_t wparam = 0;
  int64_t lparam = 0;
};

// Runs messages through one state, as the window procedure does, and keeps every outcome.
std::vector<WindowMessageOutcome> run(WindowInputState& state,
                                      const std::vector<Message>& messages) {
  std::vector<WindowMessageOutcome> outcomes;
  for (const auto& m : messages) {
    outcomes.push_back(translate_window_message(state, m.number, m.wparam, m.lparam));
  }
  return outcomes;
}
std::vector<ViewerWindowEvent> events_of(const std::vector<WindowMessageOutcome>& outcomes) {
  std::vector<ViewerWindowEvent> events;
  for (const auto& o : outcomes) {
    if (o.event) events.push_back(*o.event);
  }
  return events;
}

TEST(WindowMessages, EachMessageOfTheTableOnAFreshWindow) {
  struct Case {
    const char* what;
    Message message;
    WindowMessageOutcome expected;
  };
  const Case cases[] = {
      {"size", {kWmSize, 0, point(1600, 900)}, queued(event(Kind::Resize, 1600, 900))},
      {"size beyond 32767 is unsigned",
       {kWmSize, 0, point(40000, 65535)},
       queued(event(Kind::Resize, 40000, 65535))},
      {"focus lost", {kWmKillFocus}, queued(event(Kind::FocusLost))},
      {"close is only queued", {kWmClose}, queued(event(Kind::Close))},
      {"key down", {kWmKeyDown, 0x41, key_lparam(0x1E)}, queued(event(Kind::Key, 0x1E, 0, 0, 1))},
      {"extended key down",
       {kWmKeyDown, 0x0D, key_lparam(0x1C, true)},
       queued(event(Kind::Key, 0x1C, 0, 1, 1))},
      {"key up", {kWmKeyUp, 0x41, key_up_lparam(0x1E)}, queued(event(Kind::Key, 0x1E, 0, 0, 0))},
      {"system key up",
       {kWmSysKeyUp, 0x12, key_up_lparam(0x38)},
       queued(event(Kind::Key, 0x38, 0, 0, 0))},
      {"Alt alone is a key, kept from the system",
       {kWmSysKeyDown, 0x12, key_lparam(0x38, false, true)},
       queued(event(Kind::Key, 0x38, 0, 0, 1))},
      {"F10 is a key, kept from the system",
       {kWmSysKeyDown, 0x79, key_lparam(0x44)},
       queued(event(Kind::Key, 0x44, 0, 0, 1))},
      {"Alt+F4 goes to the system",
       {kWmSysKeyDown, 0x73, key_lparam(0x3E, false, true)},
       to_default()},
      {"plain F4 is a key",
       {kWmKeyDown, 0x73, key_lparam(0x3E)},
       queued(event(Kind::Key, 0x3E, 0, 0, 1))},
      {"move",
       {kWmMouseMove, 0x0001, point(1599, 899)},
       queued(event(Kind::PointerMove, 1599, 899))},
      {"move left of and above the client area",
       {kWmMouseMove, 0, point(-5, -20)},
       queued(event(Kind::PointerMove, as_u32(-5), as_u32(-20)))},
      {"wheel up",
       {kWmMouseWheel, high_word_wparam(120), point(10, 10)},
       queued(event(Kind::Wheel, 0, 120))},
      {"wheel down",
       {kWmMouseWheel, high_word_wparam(-120), point(10, 10)},
       queued(event(Kind::Wheel, 0, as_u32(-120)))},
      {"fine wheel down",
       {kWmMouseWheel, high_word_wparam(-30), 0},
       queued(event(Kind::Wheel, 0, as_u32(-30)))},
      {"horizontal wheel right",
       {kWmMouseHWheel, high_word_wparam(120), 0},
       queued(event(Kind::Wheel, 120, 0))},
      {"horizontal wheel left",
       {kWmMouseHWheel, high_word_wparam(-240), 0},
       queued(event(Kind::Wheel, as_u32(-240), 0))},
      {"set cursor without a remote cursor", {kWmSetCursor, 0, kHitTestClient}, to_default()},
      {"paint", {0x000F}, to_default()},
      {"system command", {0x0112, 0xF060, 0}, to_default()},
      {"hit test", {0x0084, 0, point(5, 5)}, to_default()},
      {"double click is not a button here", {0x0203, 1, point(5, 5)}, to_default()},
  };
  for (const auto& c : cases) {
    WindowInputState state;
    EXPECT_EQ(translate_window_message(state, c.message.number, c.message.wparam, c.message.lparam),
              c.expected)
        << c.what;
    EXPECT_EQ(state.held_buttons, 0u) << c.what;
    EXPECT_FALSE(state.pending_high_surrogate.has_value()) << c.what;
  }
}

TEST(WindowMessages, TheRemoteCursorIsShownOnlyInsideTheClientArea) {
  struct Case {
    bool cursor_set;
    uint32_t hit_test;
    bool shown;
  };
  const Case cases[] = {
      {true, kHitTestClient, true},
      {false, kHitTestClient, false},
      {true, 2, false},   // the caption
      {true, 17, false},  // the bottom-right sizing corner
  };
  for (const auto& c : cases) {
    WindowInputState state;
    state.remote_cursor_set = c.cursor_set;
    // The high word of lparam is the mouse message that caused it; it does not matter.
    const auto outcome = translate_window_message(state, kWmSetCursor, 0x1234,
                                                  (int64_t{kWmMouseMove} << 16) | c.hit_test);
    EXPECT_EQ(outcome.show_remote_cursor, c.shown) << c.hit_test;
    EXPECT_EQ(outcome.default_handling, !c.shown) << c.hit_test;
    EXPECT_EQ(outcome.result, c.shown ? 1 : 0) << c.hit_test;
    EXPECT_FALSE(outcome.event.has_value());
  }
}

TEST(WindowMessages, AltF4ClosesOnceWithoutQueueingAPressOfF4) {
  WindowInputState state;
  const auto outcomes = run(state, {
                                       {kWmSysKeyDown, 0x12, key_lparam(0x38, false, true)},
                                       {kWmSysKeyDown, 0x73, key_lparam(0x3E, false, true)},
                                       // what the system's handling of Alt+F4 sends
                                       {kWmClose},
                                       {kWmSysKeyUp, 0x73, key_up_lparam(0x3E, true)},
                                       {kWmKeyUp, 0x12, key_up_lparam(0x38)},
                                   });
  EXPECT_TRUE(outcomes[1].default_handling);
  const auto events = events_of(outcomes);
  int closes = 0;
  for (const auto& e : events) {
    if (e.kind == Kind::Close) ++closes;
    EXPECT_FALSE(e.kind == Kind::Key && e.first == 0x3E && e.pressed == 1)
        << "a press of F4 reached the queue";
  }
  EXPECT_EQ(closes, 1);
  // Alt's press and release still reach the peer, so it does not keep Alt down.
  EXPECT_EQ(events.front(), event(Kind::Key, 0x38, 0, 0, 1));
  EXPECT_EQ(events.back(), event(Kind::Key, 0x38, 0, 0, 0));
}

TEST(WindowMessages, CharactersPairSurrogatesAndDropControls) {
  struct Case {
    const char* what;
    std::vector<uint16_t> units;
    std::vector<uint32_t> characters;
  };
  const Case cases[] = {
      {"an emoji as a surrogate pair", {0xD83D, 0xDE00}, {0x1F600}},
      {"the highest scalar value", {0xDBFF, 0xDFFF}, {0x10FFFF}},
      {"the lowest supplementary scalar value", {0xD800, 0xDC00}, {0x10000}},
      {"a high surrogate and an ordinary unit: both dropped", {0xD83D, 0x0061}, {}},
      {"the unit after a broken pair is read afresh", {0xD83D, 0x0061, 0x0062}, {0x62}},
      {"a lone low surrogate", {0xDE00}, {}},
      {"a second high surrogate replaces the first", {0xD83D, 0xD83E, 0xDD14}, {0x1F914}},
      {"a pending high surrogate alone gives nothing yet", {0xD83D}, {}},
      {"plain text", {0x0041, 0x00E9, 0x20AC, 0x0020, 0x00A0}, {0x41, 0xE9, 0x20AC, 0x20, 0xA0}},
      {"Enter, Tab, Backspace and Escape travel as keys only", {0x0D, 0x09, 0x08, 0x1B}, {}},
      {"NUL and the last C0 control", {0x00, 0x1F}, {}},
      {"DEL and the C1 controls", {0x7F, 0x80, 0x9F}, {}},
      {"the characters around the controls", {0x7E, 0xA0}, {0x7E, 0xA0}},
  };
  for (const auto& c : cases) {
    WindowInputState state;
    std::vector<Message> messages;
    // The high bits of wparam are not part of the unit.
    for (const uint16_t unit : c.units) messages.push_back({kWmChar, 0xFFFF0000u | unit, 1});
    const auto outcomes = run(state, messages);
    std::vector<ViewerWindowEvent> expected;
    for (const uint32_t scalar : c.characters) expected.push_back(event(Kind::Character, scalar));
    EXPECT_EQ(events_of(outcomes), expected) << c.what;
    for (const auto& o : outcomes) {
      EXPECT_FALSE(o.default_handling) << c.what;
      EXPECT_EQ(o.result, 0) << c.what;
    }
  }
}

TEST(WindowMessages, CaptureIsTakenByTheFirstPressAndReleasedWhenNoButtonIsHeld) {
  struct Case {
    const char* what;
    std::vector<Message> messages;
    std::vector<Capture> captures;
    std::vector<ViewerWindowEvent> events;
    uint32_t held_after;
  };
  const Case cases[] = {
      {"left held, right pressed and released, left released",
       {{kWmLButtonDown, 0x01, point(10, 20)},
        {kWmRButtonDown, 0x03, point(11, 21)},
        {kWmRButtonUp, 0x01, point(12, 22)},
        {kWmLButtonUp, 0x00, point(-3, 2000)}},
       {Capture::Take, Capture::Keep, Capture::Keep, Capture::Release},
       {event(Kind::Button, 10, 20, 1, 1), event(Kind::Button, 11, 21, 2, 1),
        event(Kind::Button, 12, 22, 2, 0), event(Kind::Button, as_u32(-3), 2000, 1, 0)},
       0},
      {"both extra buttons",
       {{kWmXButtonDown, (uint64_t{kXButton1} << 16) | 0x20, point(1, 1)},
        {kWmXButtonDown, (uint64_t{kXButton2} << 16) | 0x60, point(2, 2)},
        {kWmXButtonUp, (uint64_t{kXButton1} << 16) | 0x40, point(3, 3)},
        {kWmXButtonUp, uint64_t{kXButton2} << 16, point(4, 4)}},
       {Capture::Take, Capture::Keep, Capture::Keep, Capture::Release},
       {event(Kind::Button, 1, 1, 4, 1), event(Kind::Button, 2, 2, 5, 1),
        event(Kind::Button, 3, 3, 4, 0), event(Kind::Button, 4, 4, 5, 0)},
       0},
      {"middle pressed, left pressed, middle released: left still holds capture",
       {{kWmMButtonDown, 0x10, point(5, 5)},
        {kWmLButtonDown, 0x11, point(5, 5)},
        {kWmMButtonUp, 0x01, point(5, 5)}},
       {Capture::Take, Capture::Keep, Capture::Keep},
       {event(Kind::Button, 5, 5, 3, 1), event(Kind::Button, 5, 5, 1, 1),
        event(Kind::Button, 5, 5, 3, 0)},
       1u << 1},
      {"a release of a button pressed elsewhere takes and releases nothing",
       {{kWmRButtonUp, 0, point(7, 8)}},
       {Capture::Keep},
       {event(Kind::Button, 7, 8, 2, 0)},
       0},
  };
  for (const auto& c : cases) {
    WindowInputState state;
    const auto outcomes = run(state, c.messages);
    std::vector<Capture> captures;
    for (const auto& o : outcomes) {
      captures.push_back(o.capture);
      EXPECT_FALSE(o.default_handling) << c.what;
    }
    EXPECT_EQ(captures, c.captures) << c.what;
    EXPECT_EQ(events_of(outcomes), c.events) << c.what;
    EXPECT_EQ(state.held_buttons, c.held_after) << c.what;
  }
}

TEST(WindowMessages, HeldButtonMaskUsesOneBitPerButtonNumber) {
  WindowInputState state;
  run(state, {{kWmLButtonDown},
              {kWmRButtonDown},
              {kWmMButtonDown},
              {kWmXButtonDown, uint64_t{kXButton1} << 16},
              {kWmXButtonDown, uint64_t{kXButton2} << 16}});
  EXPECT_EQ(state.held_buttons, 2u | 4u | 8u | 16u | 32u);
}

}  // namespace
}  // namespace velm::media::windows_rules
