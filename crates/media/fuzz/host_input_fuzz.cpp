// The host's input path end to end: datagrams as received, the acceptor's numbering, the
// injector and a recording sink. Checks that what the injector holds stays bounded by what
// exists, and that every key and button it sent down is sent up by the time it is dropped.
//
// Input: one byte choosing the virtual screen, then datagrams, each a 2-byte little-endian
// length and that many bytes (a short last one takes what is left).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "support/recording_input_sink.hpp"
#include "velm/media/input/input_injector.hpp"
#include "velm/media/input/key_map.hpp"
#include "velm/proto/input_acceptor.hpp"
#include "velm/proto/input_datagram.hpp"
#include "velm/proto/media_datagram.hpp"

namespace {

using namespace velm::media;
using velm::media::testing::RecordingInputSink;

constexpr size_t kMaxButtons = 5;

constexpr VirtualScreen kScreens[] = {
    {0, 0, 1920, 1080},
    {-1920, 0, 3840, 1080},
    {5, 7, 1, 1},
    {0, 0, 0, -4},
    {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX},
};

// What the platform would hold down after the records sent so far. Usages sharing a scan
// code, and the two extra buttons sharing their flags, are told apart only as the platform
// tells them apart.
struct HeldOnPlatform {
  std::set<std::pair<uint16_t, bool>> keys;        // scan code, extended
  std::set<std::pair<uint32_t, int32_t>> buttons;  // down flag, mouse data

  void apply(const SyntheticInput& record) {
    if (record.type == SyntheticInput::Type::Keyboard) {
      const auto& key = record.keyboard;
      if (key.flags & kKeyEventUnicode) return;  // text: down and up together
      if (!(key.flags & kKeyEventScanCode)) __builtin_trap();
      const std::pair code{key.scan, (key.flags & kKeyEventExtendedKey) != 0};
      if (key.flags & kKeyEventKeyUp) {
        keys.erase(code);
      } else {
        keys.insert(code);
      }
      return;
    }
    const auto& mouse = record.mouse;
    const std::pair<uint32_t, uint32_t> down_up[] = {
        {kMouseEventLeftDown, kMouseEventLeftUp},
        {kMouseEventRightDown, kMouseEventRightUp},
        {kMouseEventMiddleDown, kMouseEventMiddleUp},
        {kMouseEventXDown, kMouseEventXUp},
    };
    for (const auto& [down, up] : down_up) {
      if (mouse.flags & down) buttons.insert({down, mouse.mouse_data});
      if (mouse.flags & up) buttons.erase({down, mouse.mouse_data});
    }
    if (mouse.flags & kMouseEventAbsolute) {
      if (mouse.dx < 0 || mouse.dx > kAbsoluteCoordinateMax || mouse.dy < 0 ||
          mouse.dy > kAbsoluteCoordinateMax) {
        __builtin_trap();
      }
    }
  }
};

void check_bounds(const InputInjector& injector) {
  if (injector.pressed_keys().size() > kMappedHidUsageCount) __builtin_trap();
  for (const uint32_t usage : injector.pressed_keys()) {
    if (!hid_usage_to_scancode(usage)) __builtin_trap();
  }
  if (injector.pressed_buttons().size() > kMaxButtons) __builtin_trap();
  for (const uint32_t button : injector.pressed_buttons()) {
    if (button < 1 || button > kMaxButtons) __builtin_trap();
  }
  if (injector.wheel_remainder_x() < -39 || injector.wheel_remainder_x() > 39) __builtin_trap();
  if (injector.wheel_remainder_y() < -39 || injector.wheel_remainder_y() > 39) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto sink = std::make_shared<RecordingInputSink>(kScreens[data[0] % std::size(kScreens)]);
  std::optional<InputInjector> injector(std::in_place, sink);
  velm::proto::InputAcceptor acceptor;
  velm::proto::InputBatch batch;  // reused, as the receiving task does
  HeldOnPlatform held;

  std::span<const uint8_t> rest(data + 1, size - 1);
  while (!rest.empty()) {
    size_t length = rest.size() >= 2 ? size_t{rest[0]} | size_t{rest[1]} << 8 : 0;
    rest = rest.subspan(std::min<size_t>(2, rest.size()));
    length = std::min(length, rest.size());
    const auto datagram = rest.first(length);
    rest = rest.subspan(length);

    const auto header = velm::proto::parse_datagram_header(datagram);
    if (!header || header->kind != velm::proto::DatagramKind::Input) continue;
    if (!velm::proto::decode_input_datagram(datagram, batch)) continue;
    const auto verdict = acceptor.accept(batch);
    for (size_t i = verdict.first_new; i < static_cast<size_t>(batch.events_size()); ++i) {
      const auto& event = batch.events(static_cast<int>(i));
      injector->inject_input_event(event);
      check_bounds(*injector);
      if (event.has_releaseall() &&
          (!injector->pressed_keys().empty() || !injector->pressed_buttons().empty())) {
        __builtin_trap();
      }
      if (event.has_keystatesync()) {
        // Only keys the controller still reports as down may stay held.
        const auto& listed = event.keystatesync().pressed_hid_usages();
        for (const uint32_t usage : injector->pressed_keys()) {
          if (std::find(listed.begin(), listed.end(), usage) == listed.end()) __builtin_trap();
        }
      }
    }
    for (const auto& sent : sink->batches()) {
      for (const auto& record : sent) held.apply(record);
    }
    sink->clear();
  }

  // Dropping sends exactly one batch when something is held, and it lets go of all of it.
  const bool holding = !injector->pressed_keys().empty() || !injector->pressed_buttons().empty();
  const size_t holding_count = injector->pressed_keys().size() + injector->pressed_buttons().size();
  injector.reset();
  const auto release = sink->batches();
  if (!holding) {
    if (!release.empty()) __builtin_trap();
  } else {
    if (release.size() != 1 || release[0].size() != holding_count) __builtin_trap();
    for (const auto& record : release[0]) held.apply(record);
  }
  if (!held.keys.empty() || !held.buttons.empty()) __builtin_trap();
  return 0;
}
