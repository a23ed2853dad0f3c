#include "velm/proto/input_datagram.hpp"

#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "support/datagram_bytes.hpp"

namespace velm::proto {
namespace {

using google::protobuf::util::MessageDifferencer;
using testing_support::concat;
using testing_support::hex;

InputBatch batch_of(uint32_t first_sequence, std::initializer_list<InputEvent> events) {
  InputBatch batch;
  batch.set_first_sequence(first_sequence);
  for (const auto& e : events) *batch.add_events() = e;
  return batch;
}

InputEvent pointer_move(int32_t x, int32_t y) {
  InputEvent e;
  e.mutable_pointermove()->set_x(x);
  e.mutable_pointermove()->set_y(y);
  return e;
}

// One event of every member, each field set to something that takes the full encoding path
// (negative zigzag values, a 10-byte negative enumeration, packed lists, UTF-8 text).
InputBatch every_member() {
  InputBatch batch;
  batch.set_first_sequence(4'000'000'000u);
  auto add = [&](uint64_t timestamp_us) {
    InputEvent* e = batch.add_events();
    e->set_timestamp_us(timestamp_us);
    return e;
  };
  add(1)->mutable_pointermove()->set_x(-2'147'483'647 - 1);
  auto* relative = add(2)->mutable_pointermoverelative();
  relative->set_dx(-3);
  relative->set_dy(7);
  auto* button = add(3)->mutable_pointerbutton();
  button->set_button(kMouseButtonExtra2);
  button->set_pressed(true);
  button->set_x(1919);
  button->set_y(-1);
  auto* scroll = add(4)->mutable_scroll();
  scroll->set_delta_y(-kWheelUnitsPerNotch);
  scroll->set_unit(kScrollUnitPixels);
  auto* key = add(5)->mutable_key();
  key->set_usb_hid_usage(0xE1);
  key->set_pressed(true);
  key->set_repeat(true);
  key->mutable_modifiers()->set_alt_graph(true);
  key->set_native_scancode(0xE02A);
  key->set_native_platform(static_cast<DevicePlatform::Value>(-1));
  key->set_text("\xC3\xA9");
  add(6)->mutable_text()->set_text("h\xC3\xA9llo \xF0\x9F\x98\x80");
  auto* point = add(7)->mutable_touch()->add_points();
  point->set_pointer_id(3);
  point->set_phase(2);
  point->set_pressure_permille(1000);
  auto* sync = add(8)->mutable_keystatesync();
  sync->add_pressed_hid_usages(4);
  sync->add_pressed_hid_usages(0xE0);
  sync->add_pressed_buttons(kMouseButtonLeft);
  sync->mutable_modifiers();
  add(9)->mutable_globalaction()->set_action(kGlobalActionRecents);
  add(0)->mutable_releaseall();
  add(10);  // no member: valid, does nothing, still numbered
  return batch;
}

TEST(InputDatagram, GoldenEncodings) {
  InputEvent key_with_modifiers;
  key_with_modifiers.mutable_key()->set_usb_hid_usage(4);
  key_with_modifiers.mutable_key()->set_pressed(true);
  key_with_modifiers.mutable_key()->mutable_modifiers();
  InputEvent release_all;
  release_all.mutable_releaseall();
  InputEvent global_action_zero;
  global_action_zero.set_timestamp_us(1000);
  global_action_zero.mutable_globalaction();
  InputEvent key_sync;
  key_sync.mutable_keystatesync()->add_pressed_hid_usages(4);
  key_sync.mutable_keystatesync()->add_pressed_hid_usages(5);
  InputEvent empty_text;
  empty_text.mutable_text();

  struct Case {
    const char* name;
    uint16_t counter;
    InputBatch batch;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {"empty batch is the header alone", 0, InputBatch(), hex("03 01 00 00")},
      {"pointer move to -1, 0", 0x0102, batch_of(0, {pointer_move(-1, 0)}),
       hex("03 01 02 01  12 04  12 02 08 01")},
      {"present all-false modifiers are written", 0, batch_of(0, {key_with_modifiers}),
       hex("03 01 00 00  12 08  32 06 08 04 10 01 22 00")},
      {"release all is key and zero length", 0, batch_of(0, {release_all}),
       hex("03 01 00 00  12 02  5a 00")},
      {"empty text is still written", 0, batch_of(0, {empty_text}),
       hex("03 01 00 00  12 02  3a 00")},
      {"first sequence, timestamp, action 0", 0xFFFF, batch_of(10, {global_action_zero}),
       hex("03 01 ff ff  08 0a  12 05 08 e8 07 52 00")},
      {"key state sync is packed", 0, batch_of(0, {key_sync}),
       hex("03 01 00 00  12 06  4a 04 0a 02 04 05")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(64, 0xAA);
    const auto written = encode_input_datagram(c.counter, c.batch, out);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(*written, c.want.size());
    EXPECT_EQ(input_datagram_size(c.batch), c.want.size());
    out.resize(*written);
    EXPECT_EQ(out, c.want);

    InputBatch decoded = every_member();  // must be emptied first
    const auto header = decode_input_datagram(c.want, decoded);
    ASSERT_TRUE(header.has_value()) << header.error().message();
    EXPECT_EQ(header->kind, DatagramKind::Input);
    EXPECT_EQ(header->counter, c.counter);
    EXPECT_TRUE(MessageDifferencer::Equals(decoded, c.batch)) << decoded.DebugString();
  }
}

TEST(InputDatagram, EveryMemberRoundTrips) {
  const InputBatch batch = every_member();
  std::vector<uint8_t> out(input_datagram_size(batch));
  ASSERT_EQ(encode_input_datagram(7, batch, out), out.size());
  InputBatch decoded;
  ASSERT_TRUE(decode_input_datagram(out, decoded).has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(decoded, batch)) << decoded.DebugString();
  EXPECT_TRUE(decoded.events(4).key().has_modifiers());
  EXPECT_FALSE(decoded.events(4).key().modifiers().shift());
  EXPECT_TRUE(decoded.events(7).keystatesync().has_modifiers());
  EXPECT_EQ(decoded.events(10).event_case(), InputEvent::EVENT_NOT_SET);
}

TEST(InputDatagram, BufferOneByteShortIsUntouched) {
  const InputBatch batch = every_member();
  const size_t need = input_datagram_size(batch);
  std::vector<uint8_t> out(need - 1, 0xAA);
  EXPECT_EQ(encode_input_datagram(1, batch, out).error(),
            WireError::OutputTooSmall(need, need - 1));
  EXPECT_EQ(out, std::vector<uint8_t>(need - 1, 0xAA));

  std::vector<uint8_t> none;
  EXPECT_EQ(encode_input_datagram(1, InputBatch(), none).error(), WireError::OutputTooSmall(4, 0));
}

TEST(InputDatagram, DecodeRefusesInOrder) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    std::string text;
  };
  const Case cases[] = {
      {"3 bytes", hex("03 01 00"), "datagram truncated: need 4 bytes, have 3"},
      {"kind 9 with version 2: kind first", hex("09 02 00 00"), "unknown datagram kind 0x09"},
      {"kind 0", hex("00 01 00 00"), "unknown datagram kind 0x00"},
      {"version before wrong kind", hex("04 02 00 00"), "unsupported datagram wire version 2"},
      {"input ack", hex("04 01 00 00  01 00 00 00"), "expected a Input datagram, found InputAck"},
      {"video", hex("01 01 00 00"), "expected a Input datagram, found Video"},
      {"text not UTF-8", hex("03 01 00 00  12 05 3a 03 0a 01 ff"),
       "failed to decode Protobuf message: Text.text: InputEvent.event: InputBatch.events: "
       "string is not valid UTF-8"},
      {"first_sequence length-delimited", hex("03 01 00 00  0a 00"),
       "failed to decode Protobuf message: InputBatch.first_sequence: "
       "wrong wire type 2 (expected 0)"},
      {"events as a varint", hex("03 01 00 00  10 01"),
       "failed to decode Protobuf message: InputBatch.events: wrong wire type 0 (expected 2)"},
      {"member 11 as a varint", hex("03 01 00 00  12 02 58 00"),
       "failed to decode Protobuf message: InputEvent.event: InputBatch.events: "
       "wrong wire type 0 (expected 2)"},
      {"truncated event", hex("03 01 00 00  12 05 12 02"),
       "failed to decode Protobuf message: InputBatch.events: "
       "data runs past the end of the input or of the enclosing message"},
      {"field number 0", hex("03 01 00 00  02 00"),
       "failed to decode Protobuf message: invalid field number 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputBatch batch;
    const auto header = decode_input_datagram(c.datagram, batch);
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error().message(), c.text);
  }
}

TEST(InputDatagram, DecodeSkipsUnknownFieldsAndMerges) {
  // Batch field 3 and event field 12 are skipped; PointerMove occurs twice and
  // merges (x from the first, y from the second); a Text after it replaces it.
  const auto body =
      hex("18 05"                    // batch field 3, varint
          "12 0b"                    // event
          "  62 01 00"               //   field 12, length-delimited: skipped
          "  12 02 08 03"            //   PointerMove x = -2
          "  12 02 10 04"            //   PointerMove y = 2
          "12 06 12 02 08 03 3a 00"  // a second event: PointerMove replaced by an empty Text
          "08 05");
  const auto datagram = concat({hex("03 01 09 00"), body});
  InputBatch batch;
  ASSERT_TRUE(decode_input_datagram(datagram, batch).has_value());
  EXPECT_EQ(batch.first_sequence(), 5u);
  ASSERT_EQ(batch.events_size(), 2);
  EXPECT_EQ(batch.events(0).pointermove().x(), -2);
  EXPECT_EQ(batch.events(0).pointermove().y(), 2);
  EXPECT_EQ(batch.events(1).event_case(), InputEvent::kText);
}

// The host keeps one batch for all datagrams; nothing of an earlier one may survive.
TEST(InputDatagram, DecodeEmptiesTheCallersBatch) {
  const InputBatch full = every_member();
  std::vector<uint8_t> first(input_datagram_size(full));
  ASSERT_TRUE(encode_input_datagram(1, full, first).has_value());

  InputBatch batch;
  ASSERT_TRUE(decode_input_datagram(first, batch).has_value());
  ASSERT_EQ(batch.events_size(), full.events_size());

  const auto empty = hex("03 01 02 00");
  ASSERT_TRUE(decode_input_datagram(empty, batch).has_value());
  EXPECT_EQ(batch.first_sequence(), 0u);
  EXPECT_EQ(batch.events_size(), 0);

  ASSERT_TRUE(decode_input_datagram(first, batch).has_value());
  ASSERT_FALSE(decode_input_datagram(hex("03 01 00 00  12 05 3a 03 0a 01 ff"), batch));
  EXPECT_EQ(batch.events_size(), 0);
}

}  // namespace
}  // namespace velm::proto
