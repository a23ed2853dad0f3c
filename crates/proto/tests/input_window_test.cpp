#include "velm/proto/input_window.hpp"

#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "support/datagram_bytes.hpp"
#include "velm/proto/input_datagram.hpp"
#include "velm/proto/utf8.hpp"

namespace velm::proto {
namespace {

using google::protobuf::util::MessageDifferencer;

constexpr size_t kCapacity = kDefaultInputDatagramSize;

InputEvent key(uint32_t usage, bool pressed) {
  InputEvent e;
  e.mutable_key()->set_usb_hid_usage(usage);
  e.mutable_key()->set_pressed(pressed);
  return e;
}

InputEvent text(std::string value, uint64_t timestamp_us = 0) {
  InputEvent e;
  e.set_timestamp_us(timestamp_us);
  e.mutable_text()->set_text(std::move(value));
  return e;
}

// A window holding events numbered first .. first + count - 1 (key presses of usage = index).
InputWindow window_of(uint32_t first, size_t count) {
  InputWindow window(first);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_TRUE(window.push(key(static_cast<uint32_t>(4 + i), true), kCapacity));
  }
  return window;
}

std::vector<uint32_t> usages(const InputWindow& window) {
  std::vector<uint32_t> out;
  for (const auto& e : window.batch().events()) out.push_back(e.key().usb_hid_usage());
  return out;
}

TEST(InputWindow, NumbersFromOneAndCapsAt48) {
  InputWindow window;
  ASSERT_TRUE(window.push(key(4, true), kCapacity));
  EXPECT_EQ(window.batch().first_sequence(), 1u);
  EXPECT_EQ(window.next_sequence(), 2u);

  for (uint32_t i = 1; i < 48; ++i) ASSERT_TRUE(window.push(key(4 + i, true), kCapacity));
  EXPECT_EQ(window.size(), 48u);
  EXPECT_EQ(window.batch().first_sequence(), 1u);

  ASSERT_TRUE(window.push(key(99, true), kCapacity));  // the 49th drops the oldest
  EXPECT_EQ(window.size(), 48u);
  EXPECT_EQ(window.batch().first_sequence(), 2u);
  EXPECT_EQ(window.batch().events(0).key().usb_hid_usage(), 5u);
  EXPECT_EQ(window.batch().events(47).key().usb_hid_usage(), 99u);
}

TEST(InputWindow, AcknowledgementDropsUpToTheNumber) {
  struct Case {
    const char* name;
    uint32_t first;  // the window holds first .. first + 5
    uint32_t ack;
    uint32_t want_first;  // the oldest number left (none when want_size is 0)
    size_t want_size;
  };
  const Case cases[] = {
      {"ack 5 of 3..8", 3, 5, 6, 3},
      {"ack 2 of 3..8", 3, 2, 3, 6},
      {"ack 8 of 3..8", 3, 8, 0, 0},
      {"ack 9 of 3..8", 3, 9, 0, 0},
      {"ack 0 of 2^32-3 .. 2", 0xFFFFFFFD, 0, 1, 2},
      {"ack 2^32-1 of 2^32-3 .. 2", 0xFFFFFFFD, 0xFFFFFFFF, 0, 3},
      {"ack 2^32-4 of 2^32-3 .. 2", 0xFFFFFFFD, 0xFFFFFFFC, 0xFFFFFFFD, 6},
      {"ack half the number space away", 3, 3 + (1u << 31), 3, 6},
      {"ack just behind the window", 3, 3 + (1u << 31) + 1, 3, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputWindow window = window_of(c.first, 6);
    window.acknowledge(c.ack);
    EXPECT_EQ(window.size(), c.want_size);
    EXPECT_EQ(window.batch().first_sequence(), c.want_first);
    EXPECT_EQ(window.next_sequence(), c.first + 6);  // acknowledgements never renumber
  }
}

TEST(InputWindow, NumberingCrossesTheWrapThroughZero) {
  InputWindow window(0xFFFFFFFF);
  ASSERT_TRUE(window.push(key(4, true), kCapacity));
  ASSERT_TRUE(window.push(key(4, false), kCapacity));
  ASSERT_TRUE(window.push(key(5, true), kCapacity));
  EXPECT_EQ(window.batch().first_sequence(), 0xFFFFFFFFu);
  EXPECT_EQ(window.next_sequence(), 2u);  // 2^32-1, 0, 1 were given out
  window.acknowledge(0);
  EXPECT_EQ(window.batch().first_sequence(), 1u);
  EXPECT_EQ(window.size(), 1u);
}

// A key-up queued behind an event that can never be sent must survive it.
TEST(InputWindow, OversizedEventNeverEvictsOlderEvents) {
  InputEvent big_key = key(4, true);
  big_key.mutable_key()->set_text(std::string(kCapacity, 'k'));
  InputEvent big_touch;
  for (int i = 0; i < 300; ++i) big_touch.mutable_touch()->add_points()->set_pointer_id(1000);
  InputEvent bad_utf8 = text("ab\xFF");

  for (const InputEvent* refused : {&big_key, &big_touch, &bad_utf8}) {
    InputWindow window;
    ASSERT_TRUE(window.push(key(4, true), kCapacity));
    ASSERT_TRUE(window.push(key(4, false), kCapacity));
    EXPECT_FALSE(window.push(*refused, kCapacity));
    EXPECT_EQ(usages(window), (std::vector<uint32_t>{4, 4}));
    EXPECT_FALSE(window.batch().events(1).key().pressed());
    EXPECT_EQ(window.next_sequence(), 3u);  // no number was used up

    std::vector<uint8_t> out(kCapacity);
    InputBatch sent;
    const auto written = window.write_datagram(0, out);
    ASSERT_TRUE(written.has_value());
    ASSERT_TRUE(decode_input_datagram(std::span(out).first(*written), sent).has_value());
    EXPECT_EQ(sent.events_size(), 2);
  }
}

TEST(InputWindow, LongTextSplitsBetweenCharacters) {
  // Mixed 1- to 4-byte characters, so that cuts fall near every kind of sequence.
  std::string long_text;
  while (long_text.size() < 5000) long_text += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 ";

  struct Case {
    const char* name;
    std::string value;
    size_t capacity;
    size_t min_pieces;  // 0: refused
  };
  const Case cases[] = {
      {"fits: unchanged", "hello", kCapacity, 1},
      {"5000 bytes at 1200", long_text, kCapacity, 5},
      {"5000 bytes at 1400", long_text, kMaxInputDatagramSize, 4},
      {"tiny datagrams", long_text, 30, 300},
      {"no room for a 4-byte character", "\xF0\x9F\x98\x80", 19, 0},
      {"not UTF-8", std::string(3000, 'a') + "\xC3", kCapacity, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pieces = split_input_event(text(c.value, 42), c.capacity);
    if (c.min_pieces == 0) {
      EXPECT_TRUE(pieces.empty());
      continue;
    }
    ASSERT_GE(pieces.size(), c.min_pieces);
    std::string joined;
    InputWindow window;
    for (const auto& piece : pieces) {
      ASSERT_EQ(piece.event_case(), InputEvent::kText);
      EXPECT_EQ(piece.timestamp_us(), 42u);
      EXPECT_TRUE(is_valid_utf8(piece.text().text()));
      EXPECT_TRUE(input_event_fits_alone(piece, c.capacity));
      joined += piece.text().text();
      // Each piece, sent right after it is pushed, makes one datagram of the capacity.
      ASSERT_TRUE(window.push(piece, c.capacity));
      std::vector<uint8_t> out(c.capacity);
      ASSERT_TRUE(window.write_datagram(0, out).has_value());
    }
    EXPECT_EQ(joined, c.value);
  }
}

TEST(InputWindow, WriteDropsOldestUntilTheWindowFits) {
  InputWindow window;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(window.push(text(std::string(200, 'a' + i)), kCapacity));

  std::vector<uint8_t> out(kCapacity);
  const auto written = window.write_datagram(3, out);
  ASSERT_TRUE(written.has_value());
  EXPECT_LE(*written, kCapacity);
  // 6 + 5 entries of 209 bytes fit 1200, six entries do not: events 6..10 remain, in the
  // window too.
  EXPECT_EQ(window.size(), 5u);
  EXPECT_EQ(window.batch().first_sequence(), 6u);

  InputBatch sent;
  const auto header = decode_input_datagram(std::span(out).first(*written), sent);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->counter, 3);
  EXPECT_TRUE(MessageDifferencer::Equals(sent, window.batch()));
  EXPECT_EQ(sent.events(0).text().text(), std::string(200, 'f'));
}

TEST(InputWindow, WriteThatCannotFitChangesNothing) {
  InputWindow window = window_of(1, 3);
  const InputBatch before = window.batch();

  std::vector<uint8_t> out(9, 0xAA);  // the newest alone needs 4 + 2 + 8 = 14 bytes
  const auto written = window.write_datagram(0, out);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), WireError::OutputTooSmall(14, 9));
  EXPECT_EQ(out, std::vector<uint8_t>(9, 0xAA));
  EXPECT_TRUE(MessageDifferencer::Equals(window.batch(), before));

  InputWindow empty;
  std::vector<uint8_t> header(4);
  EXPECT_EQ(empty.write_datagram(0, header), size_t{4});
}

TEST(InputWindow, CapacityFollowsTheConnection) {
  EXPECT_EQ(input_datagram_capacity(std::nullopt), 1200u);
  EXPECT_EQ(input_datagram_capacity(1000), 1000u);
  EXPECT_EQ(input_datagram_capacity(1400), 1400u);
  EXPECT_EQ(input_datagram_capacity(65527), 1400u);
}

}  // namespace
}  // namespace velm::proto
