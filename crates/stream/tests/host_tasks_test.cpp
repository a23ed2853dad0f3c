// The host stream's tasks on the runtime: input datagrams and clock probes, the media-control
// stream, the quality choice, and what starting and dropping a stream does with them.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include "support/host_session.hpp"
#include "support/log_capture.hpp"
#include "support/manual_media_clock.hpp"
#include "support/recording_input_sink.hpp"
#include "support/viewer_end.hpp"
#include "velm/media/input/input_injector.hpp"
#include "velm/proto/frame_codec.hpp"
#include "velm/proto/input_datagram.hpp"
#include "velm/proto/media_control.hpp"
#include "velm/proto/session_control.hpp"
#include "velm/proto/stream_header.hpp"
#include "velm/stream/host/host_stream.hpp"

namespace velm::stream {
namespace {

using media::testing::ManualMediaClock;
using media::testing::RecordingInputSink;
using testing::eventually;

proto::InputEvent key(uint32_t usage, bool pressed) {
  proto::InputEvent event;
  event.mutable_key()->set_usb_hid_usage(usage);
  event.mutable_key()->set_pressed(pressed);
  return event;
}

proto::InputEvent move_to(int32_t x, int32_t y) {
  proto::InputEvent event;
  event.mutable_pointermove()->set_x(x);
  event.mutable_pointermove()->set_y(y);
  return event;
}

// What a fresh injector sends for `events`, the reference for what the host must inject.
std::vector<media::SyntheticInput> injected_by(const std::vector<proto::InputEvent>& events) {
  auto sink = std::make_shared<RecordingInputSink>();
  media::InputInjector injector(sink);
  for (const auto& event : events) injector.inject_input_event(event);
  return sink->records();
}

// The one batch a fresh injector sends to let go of what `events` left held.
std::vector<media::SyntheticInput> released_after(const std::vector<proto::InputEvent>& events) {
  auto sink = std::make_shared<RecordingInputSink>();
  media::InputInjector injector(sink);
  for (const auto& event : events) injector.inject_input_event(event);
  sink->clear();
  injector.release_all_input();
  EXPECT_EQ(sink->batch_count(), 1u);
  return sink->records();
}

proto::MediaControlMessage config_message(uint8_t epoch) {
  return proto::make_media_control_message(
      proto::make_video_stream_config(0, epoch, 1920, 1080, 60, "fake encoder"));
}

proto::MediaControlMessage keyframe_request() {
  proto::KeyframeRequest request;
  return proto::make_media_control_message(request);
}

std::vector<uint8_t> clock_probe(uint8_t phase, uint16_t probe, uint64_t sent_us,
                                 size_t payload_size = proto::kClockSyncSize) {
  std::vector<uint8_t> datagram(proto::kMediaHeaderSize + proto::kClockSyncSize);
  proto::ClockSyncRecord record;
  record.phase = phase;
  record.probe = probe;
  record.request_sent_us = sent_us;
  EXPECT_TRUE(proto::write_datagram_header(probe, proto::DatagramKind::ClockSync, datagram));
  EXPECT_TRUE(proto::write_clock_sync(record, std::span(datagram).subspan(4)));
  datagram.resize(proto::kMediaHeaderSize + payload_size);
  return datagram;
}

class HostTaskTest : public ::testing::Test {
 protected:
  ~HostTaskTest() override {
    stream_.reset();
    viewer_.reset();
    if (session_) session_->host_end->close(0, "test over");
    runtime_.stop();
    runtime_.join();
  }

  // Spawns the tasks as start_host_stream does, without the media thread; the test holds
  // the media thread's side of the shared state.
  void spawn(bool control, HostSettings settings = {}) {
    session_.emplace(testing::make_host_session(runtime_.get_executor(), control));
    viewer_.emplace(runtime_.get_executor(), session_->viewer_end);
    HostEnvironment environment;
    environment.platform.input_sink = [sink = sink_] { return sink; };
    environment.clock = clock_;
    spawned_.emplace(
        spawn_host_tasks(runtime_.get_executor(), session_->handle, settings, environment));
    stream_.emplace(spawned_->tasks, spawned_->shared.stop);
  }

  bool task_ended(size_t index) const { return spawned_->tasks.at(index).outcome().has_value(); }

  asio::thread_pool runtime_{2};
  std::shared_ptr<ManualMediaClock> clock_ = std::make_shared<ManualMediaClock>();
  std::shared_ptr<RecordingInputSink> sink_ = std::make_shared<RecordingInputSink>();
  std::optional<testing::HostSession> session_;
  std::optional<testing::ViewerEnd> viewer_;
  std::optional<stream::HostTasks> spawned_;
  std::optional<HostStream> stream_;
};

// The task list: quality (when the receiver was there), media control, datagrams.
constexpr size_t kMediaControlTask = 1;
constexpr size_t kDatagramTask = 2;

TEST_F(HostTaskTest, InjectsEachEventOnceAcrossTheWrapAndAcknowledgesEveryBatch) {
  spawn(true);
  // The first batch injects all its events however large its number; it ends past the wrap.
  const std::vector<proto::InputEvent> events = {key(0x04, true), move_to(10, 20), key(0x04, false),
                                                 key(0x2C, true)};
  viewer_->send_input(4'294'967'294u, events);
  ASSERT_TRUE(eventually([&] { return viewer_->input_acks().size() == 1; }));
  EXPECT_EQ(viewer_->input_acks(), std::vector<uint32_t>{1});

  // The viewer resends its window with one more event: only the new one is injected.
  std::vector<proto::InputEvent> resent = events;
  resent.push_back(key(0x2C, false));
  viewer_->send_input(4'294'967'294u, resent);
  // A batch of old events only, and an empty batch, are acknowledged unchanged.
  viewer_->send_input(4'294'967'295u, {move_to(10, 20), key(0x04, false)});
  viewer_->send_input(7, {});
  ASSERT_TRUE(eventually([&] { return viewer_->input_acks().size() == 4; }));
  EXPECT_EQ(viewer_->input_acks(), (std::vector<uint32_t>{1, 2, 2, 2}));
  EXPECT_EQ(sink_->records(), injected_by(resent));

  // Each acknowledgement carries the next counter.
  std::vector<uint16_t> counters;
  for (const auto& datagram : viewer_->datagrams()) {
    auto header = proto::parse_datagram_header(datagram);
    if (header && header->kind == proto::DatagramKind::InputAck) {
      counters.push_back(header->counter);
    }
  }
  EXPECT_EQ(counters, (std::vector<uint16_t>{0, 1, 2, 3}));
}

TEST_F(HostTaskTest, SendsNoAcknowledgementBeforeTheFirstEvent) {
  spawn(true);
  viewer_->send_input(0, {});
  viewer_->send_input(5, {key(0x04, true)});
  ASSERT_TRUE(eventually([&] { return viewer_->input_acks().size() == 1; }));
  EXPECT_EQ(viewer_->input_acks(), std::vector<uint32_t>{5});
}

TEST_F(HostTaskTest, WithoutControlAcknowledgesAndAnswersProbesButInjectsNothing) {
  spawn(false);
  viewer_->send_input(1, {key(0x04, true), move_to(1, 1)});
  viewer_->send_raw(clock_probe(proto::ClockSyncRecord::kRequest, 9, 123));
  ASSERT_TRUE(eventually(
      [&] { return viewer_->input_acks().size() == 1 && viewer_->clock_responses().size() == 1; }));
  EXPECT_EQ(viewer_->input_acks(), std::vector<uint32_t>{2});
  // Control granted later does not reach the running stream.
  session_->handle->info.lock()->permissions.set_control(true);
  viewer_->send_input(3, {key(0x05, true)});
  ASSERT_TRUE(eventually([&] { return viewer_->input_acks().size() == 2; }));
  EXPECT_EQ(viewer_->input_acks().back(), 3u);
  EXPECT_TRUE(sink_->records().empty());
  stream_.reset();  // nothing held, nothing to release
  ASSERT_TRUE(eventually([&] { return task_ended(kDatagramTask); }));
  EXPECT_EQ(sink_->batch_count(), 0u);
}

TEST_F(HostTaskTest, AnswersOnlyWellFormedClockRequests) {
  spawn(true);
  const uint64_t now = clock_->now_us();
  viewer_->send_raw(clock_probe(proto::ClockSyncRecord::kResponse, 1, 5));     // a response
  viewer_->send_raw(clock_probe(proto::ClockSyncRecord::kRequest, 2, 5, 27));  // short
  viewer_->send_raw(clock_probe(7, 3, 5));                                     // no such phase
  viewer_->send_raw({9, 1, 0, 0});                                             // unknown kind
  viewer_->send_raw({3, 1, 0, 0, 0xFF});                                       // undecodable input
  viewer_->send_raw(clock_probe(proto::ClockSyncRecord::kRequest, 0xBEEF, UINT64_MAX));
  ASSERT_TRUE(eventually([&] { return viewer_->clock_responses().size() == 1; }));
  proto::ClockSyncRecord expected;
  expected.phase = proto::ClockSyncRecord::kResponse;
  expected.probe = 0xBEEF;
  expected.request_sent_us = UINT64_MAX;
  expected.request_received_us = now;
  expected.response_sent_us = now;
  EXPECT_EQ(viewer_->clock_responses().front(), expected);
  // The response's header counter is the probe number.
  for (const auto& datagram : viewer_->datagrams()) {
    auto header = proto::parse_datagram_header(datagram);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->counter, 0xBEEF);
  }
  EXPECT_TRUE(viewer_->input_acks().empty());
}

TEST_F(HostTaskTest, DroppingTheStreamReleasesHeldKeysAndButtons) {
  spawn(true);
  proto::InputEvent press_left;
  press_left.mutable_pointerbutton()->set_button(proto::kMouseButtonLeft);
  press_left.mutable_pointerbutton()->set_pressed(true);
  const std::vector<proto::InputEvent> held = {key(0xE1, true), key(0x04, true), press_left};
  viewer_->send_input(1, held);
  ASSERT_TRUE(eventually([&] { return viewer_->input_acks().size() == 1; }));
  const size_t batches_before = sink_->batch_count();

  stream_.reset();
  ASSERT_TRUE(eventually([&] { return task_ended(kDatagramTask); }));
  ASSERT_EQ(sink_->batch_count(), batches_before + 1);
  // One batch: key-ups for both keys, then the button-up.
  const auto release = sink_->batches().back();
  EXPECT_EQ(release.size(), 3u);
  EXPECT_EQ(release, released_after(held));
  // Every task was aborted.
  for (size_t i = 0; i < spawned_->tasks.size(); ++i) {
    EXPECT_TRUE(eventually([&] { return task_ended(i); })) << "task " << i;
  }
  EXPECT_TRUE(spawned_->shared.stop->load());
}

TEST_F(HostTaskTest, TheEndOfTheConnectionEndsTheDatagramTaskAndReleasesKeys) {
  spawn(true);
  viewer_->send_input(1, {key(0x04, true)});
  ASSERT_TRUE(eventually([&] { return viewer_->input_acks().size() == 1; }));
  session_->viewer_end->close(0, "viewer gone");
  ASSERT_TRUE(eventually([&] { return task_ended(kDatagramTask); }));
  EXPECT_EQ(spawned_->tasks[kDatagramTask].outcome(), net::TaskOutcome::Completed);
  EXPECT_TRUE(sink_->records().back().keyboard.flags & media::kKeyEventKeyUp);
  EXPECT_TRUE(eventually([&] { return task_ended(kMediaControlTask); }));
}

TEST_F(HostTaskTest, StreamWithTakenEventReceiverRunsTwoTasksAndKeepsItsSettings) {
  session_.emplace(testing::make_host_session(runtime_.get_executor(), true));
  ASSERT_TRUE(core::take_stream_events(*session_->handle));
  HostEnvironment environment;
  environment.clock = clock_;
  spawned_.emplace(
      spawn_host_tasks(runtime_.get_executor(), session_->handle, HostSettings{}, environment));
  EXPECT_EQ(spawned_->tasks.size(), 2u);
  proto::SetQuality quality;
  quality.set_mode(proto::QualityPreference::BestSpeed);
  session_->stream_events->send(proto::make_control_message(quality));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(take_pending_settings(*spawned_->shared.pending_settings), std::nullopt);
  stream_.emplace(spawned_->tasks, spawned_->shared.stop);
}

TEST_F(HostTaskTest, QualityChoicesAreDerivedFromTheFirstSettings) {
  testing::LogCapture log({"velm_stream::host"});
  const HostSettings base{std::nullopt, std::nullopt, 60, 16'000'000};
  spawn(true, base);
  struct Case {
    int mode;
    HostSettings expected;
    const char* logged;
  };
  const Case cases[] = {
      {3, {std::nullopt, 1'024'000u, 60, 8'000'000}, "quality preference mode=BestSpeed"},
      {7, base, "quality preference mode=Unspecified"},  // also undoes BestSpeed
      {2, {std::nullopt, std::nullopt, 60, 32'000'000}, "quality preference mode=BestQuality"},
      {1, base, "quality preference mode=Auto"},
  };
  for (const auto& c : cases) {
    proto::SetQuality quality;
    quality.set_mode(static_cast<proto::QualityPreference::Value>(c.mode));
    quality.set_max_fps(5);  // not used
    session_->stream_events->send(proto::make_control_message(quality));
    std::optional<HostSettings> stored;
    ASSERT_TRUE(eventually([&] {
      stored = take_pending_settings(*spawned_->shared.pending_settings);
      return stored.has_value();
    })) << c.mode;
    EXPECT_EQ(*stored, c.expected) << c.mode;
    EXPECT_EQ(log.count(c.logged), 1u) << c.mode;
  }
  // Other control messages change nothing; the end of the channel ends the task.
  proto::ChatMessage chat;
  chat.set_text("hello");
  session_->stream_events->send(proto::make_control_message(chat));
  session_->stream_events.reset();
  ASSERT_TRUE(eventually([&] { return task_ended(0); }));
  EXPECT_EQ(take_pending_settings(*spawned_->shared.pending_settings), std::nullopt);
}

TEST_F(HostTaskTest, MediaControlPassesConfigurationsAndKeyframeRequests) {
  spawn(true);
  std::atomic<bool>& keyframe_wanted = *spawned_->shared.keyframe_wanted;
  // Queued before any stream is served: delivered in order once one is.
  spawned_->media_outbox.send(config_message(1));
  spawned_->media_outbox.send(config_message(2));
  keyframe_wanted.store(false);
  viewer_->open_media_control();
  ASSERT_TRUE(eventually([&] { return viewer_->media_control().size() == 2; }));
  EXPECT_EQ(viewer_->media_control()[0].videostreamconfig().epoch(), 1u);
  EXPECT_EQ(viewer_->media_control()[1].videostreamconfig().epoch(), 2u);
  EXPECT_TRUE(take_keyframe_wanted(keyframe_wanted));  // a new stream asks for a keyframe

  viewer_->send_media_control(keyframe_request());
  ASSERT_TRUE(eventually([&] { return take_keyframe_wanted(keyframe_wanted); }));
  // Other kinds are ignored.
  proto::FrameTimingReport report;
  viewer_->send_media_control(proto::make_media_control_message(report));
  viewer_->send_media_control(proto::MediaControlMessage{});
  spawned_->media_outbox.send(config_message(3));
  ASSERT_TRUE(eventually([&] { return viewer_->media_control().size() == 3; }));
  EXPECT_FALSE(take_keyframe_wanted(keyframe_wanted));

  // A reopened stream gets the last configuration first, then a keyframe.
  viewer_->close_media_control();
  viewer_->open_media_control();
  ASSERT_TRUE(eventually([&] { return viewer_->media_control().size() == 1; }));
  EXPECT_EQ(viewer_->media_control()[0].videostreamconfig().epoch(), 3u);
  EXPECT_TRUE(eventually([&] { return take_keyframe_wanted(keyframe_wanted); }));

  // The media thread's end ends the task.
  spawned_->media_outbox =
      net::make_unbounded_channel<proto::MediaControlMessage>(runtime_.get_executor()).first;
  EXPECT_TRUE(eventually([&] { return task_ended(kMediaControlTask); }));
}

TEST_F(HostTaskTest, MediaControlSkipsOtherStreamsAndEndsOnABrokenHeader) {
  spawn(true);
  std::atomic<bool>& keyframe_wanted = *spawned_->shared.keyframe_wanted;
  spawned_->media_outbox.send(config_message(4));
  keyframe_wanted.store(false);
  // A control-kind stream, and one that ends before its first byte, are dropped.
  viewer_->open_media_control(static_cast<int32_t>(proto::StreamKind::Control));
  viewer_->close_media_control();
  viewer_->open_media_control_raw({});
  viewer_->close_media_control();
  viewer_->open_media_control(2);
  ASSERT_TRUE(eventually([&] { return viewer_->media_control().size() == 1; }));
  EXPECT_TRUE(take_keyframe_wanted(keyframe_wanted));
  EXPECT_FALSE(task_ended(kMediaControlTask));

  // A malformed frame after a good header drops only that stream.
  std::vector<uint8_t> bad_frame;
  proto::StreamHeader header;
  header.set_kind(2);
  ASSERT_TRUE(proto::encode_frame(header, proto::kStreamHeaderMaxFrameLen, bad_frame));
  bad_frame.insert(bad_frame.end(), {0x02, 0xFF, 0xFF});
  viewer_->open_media_control_raw(bad_frame);
  ASSERT_TRUE(eventually([&] { return viewer_->media_control().size() == 1; }));
  viewer_->open_media_control(2);
  ASSERT_TRUE(eventually([&] { return viewer_->media_control().size() == 1; }));
  EXPECT_EQ(viewer_->media_control()[0].videostreamconfig().epoch(), 4u);
  EXPECT_FALSE(task_ended(kMediaControlTask));

  // A header frame of 257 bytes ends the task for good.
  std::vector<uint8_t> long_header = {0x81, 0x02};  // length 257
  long_header.resize(2 + 257, 0);
  viewer_->open_media_control_raw(long_header);
  ASSERT_TRUE(eventually([&] { return task_ended(kMediaControlTask); }));
  EXPECT_EQ(spawned_->tasks[kMediaControlTask].outcome(), net::TaskOutcome::Completed);
}

}  // namespace
}  // namespace velm::stream
