#include "velm/stream/link/input_sender.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "support/manual_media_clock.hpp"
#include "support/memory_session_connection.hpp"
#include "support/recording_connection.hpp"
#include "velm/proto/input_datagram.hpp"
#include "velm/proto/media_control.hpp"

namespace velm::stream {
namespace {

using media::testing::ManualMediaClock;
using testing::RecordingConnection;

// One Input datagram as the host reads it.
struct Received {
  uint16_t counter = 0;
  proto::InputBatch batch;
};

Received decode(const std::vector<uint8_t>& datagram) {
  Received received;
  auto header = proto::decode_input_datagram(datagram, received.batch);
  EXPECT_TRUE(header.has_value());
  if (header) received.counter = header->counter;
  return received;
}

proto::InputEvent key(uint32_t usage, bool pressed = true) {
  proto::InputEvent event;
  event.mutable_key()->set_usb_hid_usage(usage);
  event.mutable_key()->set_pressed(pressed);
  return event;
}

proto::InputEvent text(std::string value) {
  proto::InputEvent event;
  event.mutable_text()->set_text(std::move(value));
  return event;
}

proto::VideoStreamConfig config_of(uint32_t stream_id, uint32_t width, uint32_t height) {
  return proto::make_video_stream_config(stream_id, 1, width, height, 60, "test");
}

proto::DisplayList displays_with(uint32_t id, int32_t x, int32_t y, uint32_t width,
                                 uint32_t height) {
  proto::DisplayList list;
  auto* other = list.add_displays();
  other->set_display_id(id + 1);
  other->set_width(640);
  other->set_height(480);
  auto* display = list.add_displays();
  display->set_display_id(id);
  display->set_x(x);
  display->set_y(y);
  display->set_width(width);
  display->set_height(height);
  return list;
}

class InputSenderTest : public ::testing::Test {
 protected:
  explicit InputSenderTest(uint32_t first_sequence = proto::kFirstInputSequence)
      : pair_(core::testing::make_memory_connection_pair(io_.get_executor())),
        connection_(std::make_shared<RecordingConnection>(pair_.first)),
        clock_(std::make_shared<ManualMediaClock>(7'000'000)),
        sender_(connection_, clock_, first_sequence) {}

  // The datagrams sent since the last call, decoded.
  std::vector<Received> sent() {
    std::vector<Received> out;
    for (const auto& datagram : connection_->take_sent()) out.push_back(decode(datagram));
    return out;
  }

  // The window as the next datagram shows it.
  Received window() {
    sender_.resend_input_window();
    auto datagrams = sent();
    EXPECT_EQ(datagrams.size(), 1u);
    return datagrams.empty() ? Received{} : datagrams.back();
  }

  asio::io_context io_;
  core::testing::MemoryConnectionPair pair_;
  std::shared_ptr<RecordingConnection> connection_;
  std::shared_ptr<ManualMediaClock> clock_;
  InputSender sender_;
};

TEST_F(InputSenderTest, FirstEventIsNumberOneInDatagramZeroAndEachEventResendsTheWindow) {
  ASSERT_TRUE(sender_.send_input_event(key(4)));
  clock_->advance(std::chrono::microseconds(250));
  ASSERT_TRUE(sender_.send_input_event(key(4, false)));

  auto datagrams = sent();
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_EQ(datagrams[0].counter, 0);
  EXPECT_EQ(datagrams[0].batch.first_sequence(), 1u);
  ASSERT_EQ(datagrams[0].batch.events_size(), 1);
  EXPECT_EQ(datagrams[0].batch.events(0).timestamp_us(), 7'000'000u);

  EXPECT_EQ(datagrams[1].counter, 1);
  EXPECT_EQ(datagrams[1].batch.first_sequence(), 1u);
  ASSERT_EQ(datagrams[1].batch.events_size(), 2);
  EXPECT_EQ(datagrams[1].batch.events(1).timestamp_us(), 7'000'250u);
  EXPECT_FALSE(datagrams[1].batch.events(1).key().pressed());
}

TEST_F(InputSenderTest, FortyNinthUnacknowledgedEventDropsTheOldest) {
  for (uint32_t i = 0; i < 49; ++i) ASSERT_TRUE(sender_.send_input_event(key(4 + i % 20)));
  const auto datagrams = sent();
  ASSERT_EQ(datagrams.size(), 49u);
  EXPECT_EQ(datagrams[47].batch.first_sequence(), 1u);
  EXPECT_EQ(datagrams[47].batch.events_size(), 48);
  EXPECT_EQ(datagrams[48].batch.first_sequence(), 2u);
  EXPECT_EQ(datagrams[48].batch.events_size(), 48);
  EXPECT_EQ(datagrams[48].counter, 48);
  EXPECT_EQ(sender_.unacknowledged(), 48u);
}

TEST_F(InputSenderTest, AcknowledgementsDropOnlyEventsUpToTheAcknowledgedNumber) {
  struct Case {
    uint32_t ack;
    uint32_t first_left;  // 0: nothing left
    size_t left;
  };
  // The window holds 3 .. 8 before each case.
  const Case cases[] = {
      {5, 6, 3},
      {2, 3, 6},
      {3, 4, 5},
      {8, 0, 0},
      {9, 0, 0},               // a later number than any sent takes everything
      {0, 3, 6},               // "before the first event" is no acknowledgement at all
      {8 + (1u << 31), 3, 6},  // half the number space away: ambiguous, kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ack);
    InputSender sender(connection_, clock_);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(sender.send_input_event(key(4)));
    sender.ack_input(2);
    connection_->take_sent();

    sender.ack_input(c.ack);
    EXPECT_EQ(sender.unacknowledged(), c.left);
    sender.resend_input_window();
    const auto datagrams = sent();
    if (c.left == 0) {
      EXPECT_TRUE(datagrams.empty());  // an empty window is not resent
      continue;
    }
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0].batch.first_sequence(), c.first_left);
    EXPECT_EQ(static_cast<size_t>(datagrams[0].batch.events_size()), c.left);
  }
}

class WrappingInputSenderTest : public InputSenderTest {
 protected:
  WrappingInputSenderTest() : InputSenderTest(0xFFFF'FFFEu) {}
};

TEST_F(WrappingInputSenderTest, NumbersRunOnThroughZeroAndAcknowledgeAcrossTheWrap) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(sender_.send_input_event(key(4)));
  EXPECT_EQ(sender_.next_sequence(), 2u);
  const auto last = sent().back();
  EXPECT_EQ(last.batch.first_sequence(), 0xFFFF'FFFEu);
  EXPECT_EQ(last.batch.events_size(), 4);  // 0xFFFFFFFE, 0xFFFFFFFF, 0, 1

  sender_.ack_input(0xFFFF'FFFFu);
  EXPECT_EQ(sender_.unacknowledged(), 2u);
  sender_.ack_input(0);
  const auto rest = window();
  EXPECT_EQ(rest.batch.first_sequence(), 1u);
  EXPECT_EQ(rest.batch.events_size(), 1);
}

TEST_F(InputSenderTest, DatagramSizeFollowsTheConnectionCappedAt1400) {
  struct Case {
    std::optional<size_t> max_datagram_size;
    size_t limit;
  };
  const Case cases[] = {{std::nullopt, 1200}, {9000, 1400}, {1400, 1400}, {500, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    connection_->set_max_datagram_size(c.max_datagram_size);
    InputSender sender(connection_, clock_);
    for (int i = 0; i < 48; ++i) ASSERT_TRUE(sender.send_input_event(text(std::string(60, 'a'))));
    const auto datagrams = connection_->take_sent();
    ASSERT_EQ(datagrams.size(), 48u);
    size_t largest = 0;
    for (const auto& datagram : datagrams) largest = std::max(largest, datagram.size());
    EXPECT_LE(largest, c.limit);
    // The window is trimmed only as far as it must be: the datagram is nearly full.
    EXPECT_GT(largest, c.limit - 80);
  }
}

TEST_F(InputSenderTest, OversizedEventIsRefusedWithoutEvictingOlderEventsAndLongTextIsSplit) {
  ASSERT_TRUE(sender_.send_input_event(key(0xE1)));  // left Shift down
  connection_->take_sent();

  proto::InputEvent huge_key = key(4);
  huge_key.mutable_key()->set_text(std::string(2000, 'k'));
  EXPECT_FALSE(sender_.send_input_event(huge_key));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(sender_.unacknowledged(), 1u);

  proto::InputEvent bad_text = text("\xC3");
  EXPECT_FALSE(sender_.send_input_event(bad_text));
  EXPECT_EQ(sender_.unacknowledged(), 1u);

  std::string long_text;
  for (int i = 0; i < 1500; ++i) long_text += (i % 3 == 0) ? "\xC3\xA9" : "z";
  ASSERT_TRUE(sender_.send_input_event(text(long_text)));
  const auto datagrams = connection_->take_sent();
  ASSERT_GE(datagrams.size(), 2u);
  std::string joined;
  uint32_t expected_sequence = 2;
  for (const auto& datagram : datagrams) {
    EXPECT_LE(datagram.size(), 1200u);
    const auto received = decode(datagram);
    // Each piece is sent while it is the newest event.
    const auto& newest = received.batch.events(received.batch.events_size() - 1);
    EXPECT_EQ(
        received.batch.first_sequence() + static_cast<uint32_t>(received.batch.events_size()) - 1,
        expected_sequence++);
    joined += newest.text().text();
  }
  EXPECT_EQ(joined, long_text);
}

TEST_F(InputSenderTest, FailedSendKeepsTheEventsForTheNextSend) {
  connection_->set_failing(true);
  ASSERT_TRUE(sender_.send_input_event(key(4)));
  ASSERT_TRUE(sender_.send_input_event(key(5)));
  connection_->set_failing(false);
  const auto resent = window();
  EXPECT_EQ(resent.batch.first_sequence(), 1u);
  EXPECT_EQ(resent.batch.events_size(), 2);
}

// The viewer thread, a runtime worker applying acknowledgements and bridge threads all use
// one sender: every event gets its own number and every datagram its own counter, in the
// order the datagrams leave.
TEST_F(InputSenderTest, ConcurrentCallersNumberEveryEventOnceAndCountDatagramsInSendOrder) {
  constexpr int kThreads = 4;
  constexpr int kEventsPerThread = 500;
  std::atomic<bool> sending{true};
  std::thread acknowledger([&] {
    while (sending) {
      sender_.ack_input(sender_.next_sequence() - 10);
      sender_.resend_input_window();
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEventsPerThread; ++i) {
        ASSERT_TRUE(sender_.send_input_event(key(static_cast<uint32_t>(4 + t))));
      }
    });
  }
  for (auto& thread : senders) thread.join();
  sending = false;
  acknowledger.join();

  const auto datagrams = sent();
  ASSERT_GE(datagrams.size(), static_cast<size_t>(kThreads * kEventsPerThread));
  uint32_t newest_before = 0;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    ASSERT_EQ(datagrams[i].counter, static_cast<uint16_t>(i));
    const auto& batch = datagrams[i].batch;
    if (batch.events_size() == 0) continue;
    const uint32_t newest = batch.first_sequence() + static_cast<uint32_t>(batch.events_size()) - 1;
    // A new event adds exactly the next number; a resend repeats the newest.
    ASSERT_TRUE(newest == newest_before || newest == newest_before + 1) << i;
    newest_before = newest;
  }
  EXPECT_EQ(newest_before, static_cast<uint32_t>(kThreads * kEventsPerThread));
  EXPECT_EQ(sender_.next_sequence(), newest_before + 1);
}

TEST(PointerMapping, FractionsMapToPixelsOfTheRemoteDisplay) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  const proto::DisplayRect wide{1920, 0, 1280, 1024};
  struct Case {
    proto::DisplayRect rect;
    double fx;
    double fy;
    std::optional<PointerPosition> expected;
  };
  const Case cases[] = {
      {wide, 1, 0.5, PointerPosition{3199, 512}},
      {wide, -0.3, 2, PointerPosition{1920, 1023}},
      {wide, 0.5, 0.25, PointerPosition{2560, 256}},  // 639.5 rounds away from zero
      {wide, kNaN, kNaN, PointerPosition{1920, 0}},
      {wide, kInf, -kInf, PointerPosition{3199, 0}},
      {wide, -kInf, kInf, PointerPosition{1920, 1023}},
      {{-1920, -50, 1920, 1080}, 0, 1, PointerPosition{-1920, 1029}},
      {{5, 6, 1, 1}, 0.7, 0.2, PointerPosition{5, 6}},
      {{kMax - 10, 0, 100, 100}, 1, 0, PointerPosition{kMax, 0}},
      {{2'000'000'000, kMin, 0xFFFF'FFFFu, 0xFFFF'FFFFu}, 1, 1, PointerPosition{kMax, kMax - 1}},
      {{0, 0, 0, 1024}, 0.5, 0.5, std::nullopt},
      {{0, 0, 1280, 0}, 0.5, 0.5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x"
                                      << c.rect.height << " at " << c.fx << "," << c.fy);
    EXPECT_EQ(map_fraction_to_display(c.rect, c.fx, c.fy), c.expected);
  }
}

TEST_F(InputSenderTest, PointerInputWaitsForTheFirstStreamConfiguration) {
  EXPECT_FALSE(sender_.send_pointer_move(0.5, 0.5));
  EXPECT_FALSE(sender_.send_pointer_button(1, true, 0.5, 0.5));
  sender_.update_input_geometry(std::nullopt, displays_with(2, 1920, 0, 1280, 1024));
  EXPECT_FALSE(sender_.send_pointer_move(0.5, 0.5));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(sender_.unacknowledged(), 0u);
  EXPECT_EQ(sender_.next_sequence(), 1u);

  // The configuration's stream is display 2 of the list.
  sender_.update_input_geometry(config_of(2, 1280, 1024), displays_with(2, 1920, 0, 1280, 1024));
  EXPECT_EQ(sender_.input_geometry(), (proto::DisplayRect{1920, 0, 1280, 1024}));
  ASSERT_TRUE(sender_.send_pointer_move(1, 0.5));
  ASSERT_TRUE(sender_.send_pointer_button(7, true, -0.3, 2));
  const auto last = sent().back().batch;
  ASSERT_EQ(last.events_size(), 2);
  EXPECT_EQ(last.events(0).pointermove().x(), 3199);
  EXPECT_EQ(last.events(0).pointermove().y(), 512);
  const auto& button = last.events(1).pointerbutton();
  EXPECT_EQ(button.button(), 7);  // passed on unchanged
  EXPECT_TRUE(button.pressed());
  EXPECT_EQ(button.x(), 1920);
  EXPECT_EQ(button.y(), 1023);

  // Without the stream's display in the list: the configuration's size at 0, 0.
  sender_.update_input_geometry(config_of(9, 800, 600), displays_with(2, 1920, 0, 1280, 1024));
  EXPECT_EQ(sender_.input_geometry(), (proto::DisplayRect{0, 0, 800, 600}));
}

TEST_F(InputSenderTest, ScrollCarriesItsUnitAndDeltasUnchanged) {
  struct Case {
    int32_t dx;
    int32_t dy;
    bool pixels;
    int32_t unit;
  };
  const Case cases[] = {
      {0, -120, false, proto::kScrollUnitWheel},
      {15, 3, true, proto::kScrollUnitPixels},
      {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), false,
       proto::kScrollUnitWheel},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(sender_.send_scroll(c.dx, c.dy, c.pixels));
    const auto last = sent().back().batch;
    const auto& scroll = last.events(last.events_size() - 1).scroll();
    EXPECT_EQ(scroll.delta_x(), c.dx);
    EXPECT_EQ(scroll.delta_y(), c.dy);
    EXPECT_EQ(scroll.unit(), c.unit);
  }
}

}  // namespace
}  // namespace velm::stream
