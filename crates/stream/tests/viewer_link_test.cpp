#include "velm/stream/link/viewer_link.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/link_session.hpp"
#include "support/manual_media_clock.hpp"
#include "velm/core/lib/core_runtime.hpp"
#include "velm/net/framing/framing.hpp"
#include "velm/proto/media_control.hpp"
#include "velm/proto/media_datagram.hpp"
#include "velm/proto/session_control.hpp"
#include "velm/proto/stream_header.hpp"

namespace velm::stream {
namespace {

using namespace std::chrono_literals;
using media::testing::ManualMediaClock;
using testing::eventually;
using testing::kLinkWaitLimit;
using testing::run_on;

// The host's end of the media-control stream.
struct HostControl {
  HostControl(core::SessionStream stream)
      : reader(std::move(stream.receive), proto::kStreamHeaderMaxFrameLen),
        writer(std::move(stream.send), proto::kMediaControlMaxFrameLen) {}
  net::FramedReader reader;
  net::FramedWriter writer;
};

// Accepts the viewer's stream and checks that its first frame is the media-control header.
asio::awaitable<std::shared_ptr<HostControl>> accept_media_control(
    std::shared_ptr<core::testing::MemorySessionConnection> host) {
  auto stream = co_await host->accept_stream();
  if (!stream) co_return nullptr;
  auto control = std::make_shared<HostControl>(std::move(*stream));
  auto header = co_await control->reader.read_message<proto::StreamHeader>();
  if (!header || !*header ||
      !proto::check_stream_header(**header, proto::StreamKind::MediaControl)) {
    co_return nullptr;
  }
  control->reader.set_max_frame_len(proto::kMediaControlMaxFrameLen);
  co_return control;
}

asio::awaitable<bool> write_all(std::shared_ptr<HostControl> control,
                                std::vector<proto::MediaControlMessage> messages) {
  for (const auto& message : messages) {
    if (!co_await control->writer.write_message(message)) co_return false;
  }
  co_return true;
}

asio::awaitable<std::optional<proto::MediaControlMessage>> read_one(
    std::shared_ptr<HostControl> control) {
  auto read = co_await control->reader.read_message<proto::MediaControlMessage>();
  if (!read || !*read) co_return std::nullopt;
  co_return std::move(**read);
}

asio::awaitable<std::vector<uint8_t>> read_datagram(
    std::shared_ptr<core::testing::MemorySessionConnection> host) {
  auto datagram = co_await host->read_datagram();
  co_return datagram ? std::move(*datagram) : std::vector<uint8_t>{};
}

std::vector<uint8_t> datagram_of(proto::DatagramKind kind, std::span<const uint8_t> payload,
                                 uint16_t counter = 0) {
  std::vector<uint8_t> bytes(proto::kMediaHeaderSize + payload.size());
  (void)proto::write_datagram_header(counter, kind, bytes);
  std::copy(payload.begin(), payload.end(), bytes.begin() + proto::kMediaHeaderSize);
  return bytes;
}

std::vector<uint8_t> video_datagram(uint32_t index) {
  std::vector<uint8_t> payload(proto::kVideoPacketHeaderSize + 4);
  for (size_t i = 0; i < 4; ++i)
    payload[proto::kVideoPacketHeaderSize + i] = uint8_t(index >> (8 * i));
  return datagram_of(proto::DatagramKind::Video, payload, static_cast<uint16_t>(index));
}

uint32_t video_index(const std::vector<uint8_t>& datagram) {
  uint32_t index = 0;
  const size_t at = proto::kMediaHeaderSize + proto::kVideoPacketHeaderSize;
  for (size_t i = 0; i < 4; ++i) index |= uint32_t{datagram[at + i]} << (8 * i);
  return index;
}

std::vector<uint8_t> input_ack(uint32_t sequence) {
  std::array<uint8_t, proto::kInputAckSize> payload{};
  (void)proto::write_input_ack(sequence, payload);
  return datagram_of(proto::DatagramKind::InputAck, payload);
}

std::vector<uint8_t> clock_sync(const proto::ClockSyncRecord& record, size_t length) {
  std::array<uint8_t, proto::kClockSyncSize> payload{};
  (void)proto::write_clock_sync(record, payload);
  return datagram_of(proto::DatagramKind::ClockSync, std::span(payload).first(length));
}

proto::MediaControlMessage config_message(uint32_t stream_id, uint32_t width, uint32_t height) {
  return proto::make_media_control_message(
      proto::make_video_stream_config(stream_id, 3, width, height, 60, "fake encoder"));
}

proto::InputEvent key(uint32_t usage) {
  proto::InputEvent event;
  event.mutable_key()->set_usb_hid_usage(usage);
  event.mutable_key()->set_pressed(true);
  return event;
}

class ViewerLinkTest : public ::testing::Test {
 protected:
  ~ViewerLinkTest() override {
    // Every task has ended before the runtime and the connections go.
    links_.clear();
    for (const auto& task : tasks_) {
      EXPECT_TRUE(eventually([&] { return task.outcome().has_value(); }));
    }
  }

  ViewerLink& start_link() {
    media::MediaTimings timings;
    auto& link = links_.emplace_back(
        start_viewer_link(session_.handle, runtime_.executor(),
                          ViewerLinkOptions{.clock = clock_, .timings = timings}));
    for (const auto& task : link.tasks) tasks_.push_back(task.handle());
    return link;
  }

  std::shared_ptr<HostControl> accept() {
    auto control = run_on(runtime_.executor(), accept_media_control(session_.host));
    EXPECT_TRUE(control && *control);
    return control ? *control : nullptr;
  }

  // The next event within the wait limit.
  static std::optional<ViewerEvent> next_event(ViewerLink& link) {
    return link.events.receive_blocking_for(kLinkWaitLimit);
  }

  void send_from_host(const std::vector<uint8_t>& datagram) {
    ASSERT_TRUE(session_.host->send_datagram(datagram).has_value());
  }

  core::CoreRuntime runtime_;
  testing::LinkSession session_ = testing::make_link_session(runtime_.executor());
  std::shared_ptr<ManualMediaClock> clock_ = std::make_shared<ManualMediaClock>(40'000'000);
  std::list<ViewerLink> links_;
  std::vector<net::TaskHandle> tasks_;
};

TEST_F(ViewerLinkTest, HostStreamConfigurationsReachTheLoopInOrderAndOtherKindsAreDropped) {
  ViewerLink& link = start_link();
  auto host = accept();
  ASSERT_TRUE(host);

  proto::KeyframeRequest stray;
  stray.set_stream_id(1);
  std::vector<proto::MediaControlMessage> messages{
      config_message(1, 1920, 1080), proto::make_media_control_message(stray),
      proto::MediaControlMessage{}, config_message(2, 1280, 720)};
  ASSERT_EQ(run_on(runtime_.executor(), write_all(host, messages)), std::optional(true));

  for (const uint32_t width : {1920u, 1280u}) {
    auto event = next_event(link);
    ASSERT_TRUE(event);
    auto* configured = std::get_if<ViewerEvent::StreamConfigured>(&event->kind);
    ASSERT_NE(configured, nullptr);
    EXPECT_EQ(configured->config.width(), width);
    EXPECT_EQ(configured->config.implementation_name(), "fake encoder");
  }
  EXPECT_EQ(link.events.receive_blocking_for(50ms), std::nullopt);
}

// Writes `bytes` raw on the stream the viewer opened, after its header.
asio::awaitable<bool> write_raw_after_header(
    std::shared_ptr<core::testing::MemorySessionConnection> host, std::vector<uint8_t> bytes) {
  auto stream = co_await host->accept_stream();
  if (!stream) co_return false;
  auto written = co_await stream->send->write_some(bytes);
  co_return written.has_value() && *written == bytes.size();
}

TEST_F(ViewerLinkTest, MediaControlTaskEndsOnAFrameThatIsNotAMessageAndTheOthersGoOn) {
  ViewerLink& link = start_link();
  // A 3-byte frame whose body is no valid message.
  ASSERT_EQ(
      run_on(runtime_.executor(), write_raw_after_header(session_.host, {3, 0xFF, 0xFF, 0xFF})),
      std::optional(true));
  ASSERT_TRUE(eventually([&] { return link.tasks[0].handle().outcome().has_value(); }));
  EXPECT_EQ(link.tasks[0].handle().outcome(), net::TaskOutcome::Completed);
  EXPECT_FALSE(link.events.is_closed());
  send_from_host(video_datagram(5));
  auto datagram = link.media.receive_blocking_for(kLinkWaitLimit);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(video_index(*datagram), 5u);
}

TEST_F(ViewerLinkTest, KeyframeRequestQueuedWhileTheStreamOpensIsWrittenAfterTheHeader) {
  ViewerLink& link = start_link();
  link.stream_config = proto::make_video_stream_config(5, 0, 800, 600, 30, "x");
  ASSERT_TRUE(request_keyframe(link, proto::KeyframeReason::ReassemblyLoss));

  auto host = accept();  // fails unless the header came first
  ASSERT_TRUE(host);
  auto message = run_on(runtime_.executor(), read_one(host));
  ASSERT_TRUE(message && *message);
  ASSERT_TRUE((*message)->has_keyframerequest());
  EXPECT_EQ((*message)->keyframerequest().stream_id(), 5u);
  EXPECT_EQ((*message)->keyframerequest().reason(), proto::KeyframeReason::ReassemblyLoss);
}

TEST_F(ViewerLinkTest, KeyframeRequestsAreLimitedExceptAfterADecodeFailure) {
  ViewerLink& link = start_link();
  struct Step {
    std::chrono::milliseconds advance;
    bool configured;
    proto::KeyframeReason::Value reason;
    bool queued;
  };
  constexpr auto ReassemblyLoss = proto::KeyframeReason::ReassemblyLoss;
  constexpr auto DecoderFailed = proto::KeyframeReason::DecoderFailed;
  const Step steps[] = {
      {0ms, false, ReassemblyLoss, false},  // no configuration: nothing, and no limit started
      {0ms, true, ReassemblyLoss, true},    {100ms, true, ReassemblyLoss, false},
      {0ms, true, DecoderFailed, true},      // a decode failure is never held back
      {149ms, true, ReassemblyLoss, false},  // ... and starts the limit anew
      {101ms, true, ReassemblyLoss, true},  {249ms, true, ReassemblyLoss, false},
      {1ms, true, ReassemblyLoss, true},
  };
  std::vector<proto::KeyframeReason::Value> expected;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    clock_->advance(step.advance);
    if (step.configured && !link.stream_config) {
      link.stream_config = proto::make_video_stream_config(7, 0, 800, 600, 30, "x");
    }
    EXPECT_EQ(request_keyframe(link, step.reason), step.queued);
    if (step.queued) expected.push_back(step.reason);
  }

  auto host = accept();
  ASSERT_TRUE(host);
  for (const auto reason : expected) {
    auto message = run_on(runtime_.executor(), read_one(host));
    ASSERT_TRUE(message && *message && (*message)->has_keyframerequest());
    EXPECT_EQ((*message)->keyframerequest().stream_id(), 7u);
    EXPECT_EQ((*message)->keyframerequest().reason(), reason);
  }
  // Nothing else was queued: the next frame is a marker sent now.
  link.last_keyframe_request_us.reset();
  link.stream_config->set_stream_id(99);
  ASSERT_TRUE(request_keyframe(link, ReassemblyLoss));
  auto marker = run_on(runtime_.executor(), read_one(host));
  ASSERT_TRUE(marker && *marker);
  EXPECT_EQ((*marker)->keyframerequest().stream_id(), 99u);
}

TEST_F(ViewerLinkTest, DatagramTaskAppliesAcknowledgementsAndProbeResponsesAndDropsTheRest) {
  ViewerLink& link = start_link();
  for (uint32_t usage = 4; usage < 9; ++usage) {
    ASSERT_TRUE(link.input_sender->send_input_event(key(usage)));
  }
  const std::array<uint8_t, 3> short_ack{7, 0, 0};
  const proto::ClockSyncRecord request{
      .phase = proto::ClockSyncRecord::kRequest, .probe = 3, .request_sent_us = 10};
  const proto::ClockSyncRecord answer{.phase = proto::ClockSyncRecord::kResponse,
                                      .probe = 1,
                                      .request_sent_us = 39'990'000,
                                      .request_received_us = 90'000'000,
                                      .response_sent_us = 90'000'100};

  send_from_host({0, 1, 0, 0});                                           // no kind
  send_from_host(datagram_of(proto::DatagramKind::InputAck, short_ack));  // 3-byte payload
  send_from_host(clock_sync(request, proto::kClockSyncSize));             // a request, not for us
  send_from_host(clock_sync(answer, proto::kClockSyncSize - 1));          // truncated
  send_from_host(datagram_of(proto::DatagramKind::CursorPosition, std::vector<uint8_t>(20)));
  send_from_host(clock_sync(answer, proto::kClockSyncSize));
  send_from_host(input_ack(2));

  // Datagrams are handled in order: once the last has taken effect, all have.
  ASSERT_TRUE(eventually([&] { return link.input_sender->unacknowledged() == 3; }));
  const auto samples = link.clock_samples->samples();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0], clock_sample(answer, 40'000'000));  // arrival read from the link's clock
  EXPECT_EQ(clock_offset(link), samples[0].offset_us);
  EXPECT_EQ(link.input_sender->unacknowledged(), 3u);
  EXPECT_EQ(link.media.size(), 0u);
}

TEST_F(ViewerLinkTest, VideoBeyondTheChannelCapacityIsDroppedWithoutHoldingUpTheTask) {
  ViewerLink& link = start_link();
  ASSERT_TRUE(link.input_sender->send_input_event(key(4)));
  constexpr uint32_t kSent = kMediaChannelCapacity + 10;
  for (uint32_t i = 0; i < kSent; ++i) send_from_host(video_datagram(i));
  send_from_host(input_ack(1));

  // The acknowledgement behind the dropped datagrams is applied: the task never waited.
  ASSERT_TRUE(eventually([&] { return link.input_sender->unacknowledged() == 0; }));
  EXPECT_EQ(link.media.size(), kMediaChannelCapacity);
  for (uint32_t i = 0; i < kMediaChannelCapacity; ++i) {
    auto datagram = link.media.try_receive();
    ASSERT_TRUE(datagram);
    ASSERT_EQ(video_index(*datagram), i);
  }
  // With room again, video flows again.
  send_from_host(video_datagram(kSent));
  auto later = link.media.receive_blocking_for(kLinkWaitLimit);
  ASSERT_TRUE(later);
  EXPECT_EQ(video_index(*later), kSent);
}

TEST_F(ViewerLinkTest, ConnectionCloseEndsTheDatagramTaskAndClosesTheMediaChannel) {
  ViewerLink& link = start_link();
  send_from_host(video_datagram(1));
  session_.host->close(0, "gone");

  auto first = link.media.receive_blocking_for(kLinkWaitLimit);
  ASSERT_TRUE(first);  // what arrived before the close is still delivered
  EXPECT_EQ(video_index(*first), 1u);
  EXPECT_EQ(link.media.receive_blocking_for(kLinkWaitLimit), std::nullopt);
  EXPECT_TRUE(link.media.is_closed());
  EXPECT_TRUE(eventually([&] { return link.tasks[1].handle().outcome().has_value(); }));
  EXPECT_EQ(link.tasks[1].handle().outcome(), net::TaskOutcome::Completed);
  // The session-end task still waits, so the event channel stays open.
  EXPECT_FALSE(link.events.is_closed());
}

TEST_F(ViewerLinkTest, ControlMessagesAndTheSessionEndReachTheLoopThenTheEventChannelCloses) {
  ViewerLink& link = start_link();
  ASSERT_EQ(link.tasks.size(), 4u);
  proto::CursorShape shape;
  shape.set_shape_id(9);
  shape.set_width(32);
  proto::DisplayList displays;
  displays.add_displays()->set_display_id(4);
  proto::ChatMessage chat;
  chat.set_text("not for the viewer");
  ASSERT_TRUE(session_.stream_events->send(proto::make_control_message(chat)));
  ASSERT_TRUE(session_.stream_events->send(proto::make_control_message(shape)));
  ASSERT_TRUE(session_.stream_events->send(proto::make_control_message(displays)));

  auto first = next_event(link);
  ASSERT_TRUE(first);
  auto* cursor = std::get_if<ViewerEvent::CursorShape>(&first->kind);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(cursor->shape.shape_id(), 9u);
  auto second = next_event(link);
  ASSERT_TRUE(second);
  auto* list = std::get_if<ViewerEvent::DisplayList>(&second->kind);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->displays.displays_size(), 1);
  EXPECT_EQ(list->displays.displays(0).display_id(), 4u);

  session_.handle->end_watch.send(proto::SessionEndCode::RemoteDisconnect);
  auto closed = next_event(link);
  ASSERT_TRUE(closed);
  auto* end = std::get_if<ViewerEvent::Closed>(&closed->kind);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->code, proto::SessionEndCode::RemoteDisconnect);

  // The other two senders end with their sources: the control messages and the connection.
  EXPECT_FALSE(link.events.is_closed());
  session_.stream_events.reset();
  session_.host->close(0, "gone");
  EXPECT_EQ(link.events.receive_blocking_for(kLinkWaitLimit), std::nullopt);
  EXPECT_TRUE(link.events.is_closed());
}

TEST_F(ViewerLinkTest, EndWatchGoingAwayWithoutACodeReportsUnspecified) {
  ViewerLink& link = start_link();
  session_.handle.reset();  // the link keeps only the connection
  auto event = next_event(link);
  ASSERT_TRUE(event);
  auto* closed = std::get_if<ViewerEvent::Closed>(&event->kind);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->code, proto::SessionEndCode::Unspecified);
}

// A link whose session's control messages were already taken (by the host side, or by a viewer
// before it) runs without the forwarding task and gets none of them. Two links never run on
// one session at once: the viewer refuses a second one, and the connection's datagram queue has
// a single reader.
TEST_F(ViewerLinkTest, LinkWithoutTheSessionsControlMessagesRunsThreeTasks) {
  auto taken = core::take_stream_events(*session_.handle);
  ASSERT_TRUE(taken);
  ViewerLink& link = start_link();
  EXPECT_EQ(link.tasks.size(), 3u);
  proto::CursorShape shape;
  shape.set_shape_id(2);
  ASSERT_TRUE(session_.stream_events->send(proto::make_control_message(shape)));
  auto taken_message = taken->receive_blocking_for(kLinkWaitLimit);
  ASSERT_TRUE(taken_message);
  EXPECT_TRUE(taken_message->has_cursorshape());
  EXPECT_EQ(link.events.receive_blocking_for(50ms), std::nullopt);
}

TEST_F(ViewerLinkTest, DroppingTheLinkAbortsEveryTask) {
  start_link();
  std::vector<net::TaskHandle> handles = tasks_;
  ASSERT_EQ(handles.size(), 4u);
  links_.clear();
  for (const auto& task : handles) {
    ASSERT_TRUE(eventually([&] { return task.outcome().has_value(); }));
  }
  // The connection, the control messages and the end watch are all still open: only the
  // abort can have ended these three. The media-control task may also see its outbound
  // channel close first.
  for (size_t i = 1; i < handles.size(); ++i) {
    EXPECT_EQ(handles[i].outcome(), net::TaskOutcome::Aborted) << i;
  }
}

TEST_F(ViewerLinkTest, ClockProbesGoOutOnScheduleAndTheirAnswersGiveTheLatency) {
  ViewerLink& link = start_link();
  struct Step {
    std::chrono::milliseconds advance;
    bool sent;
  };
  const Step steps[] = {{0ms, true},     {499ms, false}, {1ms, true},      {500ms, true},
                        {3'999ms, true}, {500ms, false}, {1'499ms, false}, {1ms, true}};
  uint16_t probe = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    clock_->advance(steps[i].advance);
    ASSERT_EQ(send_clock_probe(link), steps[i].sent);
    if (!steps[i].sent) continue;
    ++probe;
    auto datagram = run_on(runtime_.executor(), read_datagram(session_.host));
    ASSERT_TRUE(datagram);
    ASSERT_EQ(datagram->size(), proto::kMediaHeaderSize + proto::kClockSyncSize);
    auto header = proto::parse_datagram_header(*datagram);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->kind, proto::DatagramKind::ClockSync);
    EXPECT_EQ(header->counter, probe);
    auto record = proto::read_clock_sync(header->payload);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, (proto::ClockSyncRecord{.phase = proto::ClockSyncRecord::kRequest,
                                               .probe = probe,
                                               .request_sent_us = clock_->now_us()}));
  }
  EXPECT_EQ(glass_to_glass_latency(link, 0), std::nullopt);  // no sample yet

  // The host's clock runs 2 s ahead; the answer comes back 10 ms after the probe left.
  const uint64_t t1 = clock_->now_us();
  clock_->advance(10ms);
  send_from_host(clock_sync({.phase = proto::ClockSyncRecord::kResponse,
                             .probe = probe,
                             .request_sent_us = t1,
                             .request_received_us = t1 + 2'000'000 + 5'000,
                             .response_sent_us = t1 + 2'000'000 + 5'000},
                            proto::kClockSyncSize));
  ASSERT_TRUE(eventually([&] { return clock_offset(link).has_value(); }));
  EXPECT_EQ(clock_offset(link), 2'000'000);
  const auto capture = static_cast<uint32_t>(clock_->now_us() + 2'000'000 - 33'000);
  EXPECT_EQ(glass_to_glass_latency(link, capture), 33'000u);
}

}  // namespace
}  // namespace velm::stream
