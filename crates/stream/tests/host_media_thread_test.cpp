// The host media thread over the fake desktop and encoder: pipelines, keyframes, pacing,
// the pointer, quality changes, rebuilds and ends.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <string>

#include "support/fake_captured_image.hpp"
#include "support/host_stream_fixture.hpp"
#include "velm/proto/media_control.hpp"
#include "velm/proto/stream_header.hpp"

namespace velm::stream {
namespace {

using namespace std::chrono_literals;
using media::testing::ActionStep;
using media::testing::FailureStep;
using media::testing::fake_display;
using media::testing::TimeoutStep;
using testing::eventually;
using testing::image_frame;
using testing::pointer_frame;
using testing::pointer_shape;

class HostMediaThread : public testing::HostStreamFixture {
 protected:
  size_t cursor_shapes() {
    size_t count = 0;
    for (const auto& message : control_messages()) count += message.has_cursorshape();
    return count;
  }
  std::vector<proto::CursorShape> shapes() {
    std::vector<proto::CursorShape> out;
    for (const auto& message : control_messages()) {
      if (message.has_cursorshape()) out.push_back(message.cursorshape());
    }
    return out;
  }
  size_t display_lists() {
    size_t count = 0;
    for (const auto& message : control_messages()) count += message.has_displaylist();
    return count;
  }
};

TEST_F(HostMediaThread, AnnouncesThePipelineAndStartsWithAKeyframeOfTheFirstImage) {
  desktop_->set_displays(
      {fake_display("left", -1920, 0, 1920, 1200), fake_display("main", 0, 0, 2560, 1440)});
  start();
  open_media_control();
  // Nothing reaches the encoder before the duplication has delivered an image.
  play({TimeoutStep{20}});
  EXPECT_TRUE(submitted_images().empty());

  play({image_frame()});
  ASSERT_TRUE(eventually([&] { return pictures().size() == 1; }));
  const auto picture = pictures().front();
  EXPECT_EQ(picture.frame_id, 1u);
  EXPECT_EQ(picture.epoch, 1);
  EXPECT_TRUE(picture.keyframe);
  EXPECT_TRUE(picture.toy_keyframe);
  EXPECT_EQ(picture.image, 1u);

  ASSERT_EQ(configs().size(), 1u);
  const proto::VideoStreamConfig config = configs().front();
  EXPECT_EQ(config.stream_id(), 1u);  // the primary display, second in the list
  EXPECT_EQ(config.epoch(), 1u);
  EXPECT_EQ(config.width(), 2560u);
  EXPECT_EQ(config.height(), 1440u);
  EXPECT_EQ(config.fps(), 60u);
  EXPECT_EQ(config.implementation_name(), "fake h264");

  const auto messages = control_messages();
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_TRUE(messages[0].has_displaylist());
  const auto displays = messages[0].displaylist().displays();
  ASSERT_EQ(displays.size(), 2);
  EXPECT_EQ(displays[0].display_id(), 0u);
  EXPECT_EQ(displays[0].name(), "left");
  EXPECT_EQ(displays[0].x(), -1920);
  EXPECT_EQ(displays[0].height(), 1200u);
  EXPECT_FALSE(displays[0].primary());
  EXPECT_TRUE(displays[1].primary());
  EXPECT_EQ(displays[1].scale_percent(), 100u);
  EXPECT_EQ(displays[1].refresh_millihertz(), 60'000u);
  EXPECT_EQ(displays[1].rotation(), proto::DisplayRotation::Degrees0);
}

TEST_F(HostMediaThread, StreamsTheChosenDisplayOrThePrimaryWhenTheChoiceIsMissing) {
  desktop_->set_displays({fake_display("left", -1920, 0, 1920, 1080),
                          fake_display("main", 0, 0, 1280, 720),
                          fake_display("right", 1280, 0, 800, 600)});
  start(HostSettings{2u, std::nullopt, 60, 16'000'000});
  viewer_->open_media_control();
  ASSERT_TRUE(eventually([&] { return configs().size() == 1; }));
  EXPECT_EQ(configs()[0].stream_id(), 2u);
  EXPECT_EQ(configs()[0].width(), 800u);
  stop_and_wait();

  start(HostSettings{9u, std::nullopt, 60, 16'000'000});
  viewer_->open_media_control();
  ASSERT_TRUE(eventually([&] { return configs().size() == 1; }));
  EXPECT_EQ(configs()[0].stream_id(), 1u);
  EXPECT_EQ(configs()[0].width(), 1280u);
}

TEST_F(HostMediaThread, AnUnchangedDesktopSendsNothingAfterItsKeyframeUntilOneIsRequested) {
  start_streaming();
  play({TimeoutStep{200}, pointer_frame(5, 5), TimeoutStep{200}});
  EXPECT_EQ(submitted_images(), std::vector<uint64_t>{1});

  // A keyframe request submits the unchanged image again, stamped with the time it is sent.
  const uint64_t requested_at = clock_->now_us();
  proto::KeyframeRequest request;
  viewer_->send_media_control(proto::make_media_control_message(request));
  ASSERT_TRUE(eventually([&] { return pictures().size() == 2; }));
  const auto again = pictures()[1];
  EXPECT_EQ(again.image, 1u);
  EXPECT_TRUE(again.keyframe);
  EXPECT_EQ(again.frame_id, 2u);
  EXPECT_EQ(again.capture_time_us, static_cast<uint32_t>(requested_at));
  play({TimeoutStep{200}});
  EXPECT_EQ(submitted_images(), (std::vector<uint64_t>{1, 1}));
}

TEST_F(HostMediaThread, ABackendMaySubmitAKeyframesImageAgainUntilANewImageArrives) {
  backend_->options().keyframe_resubmissions = 3;
  start_streaming();
  // Each waits for the pace (16 ms of 1 ms waits) and for the previous frame to come out.
  for (size_t resubmitted = 1; resubmitted <= 3; ++resubmitted) {
    play({TimeoutStep{16}});
    ASSERT_TRUE(eventually([&] { return pictures().size() == 1 + resubmitted; }));
  }
  play({TimeoutStep{100}});
  EXPECT_EQ(submitted_images(), (std::vector<uint64_t>{1, 1, 1, 1}));
  for (const auto& picture : pictures()) EXPECT_EQ(picture.image, 1u);

  // A new image stops the next keyframe's resubmissions at once. The keyframe goes out
  // while the clock stands still, so no resubmission can be due before the new image.
  // The pipeline's own request and the served stream's may have been taken apart before the
  // first image (two forced keyframes of nothing), so count from here.
  const auto forced = transform()->keyframe_requests();
  proto::KeyframeRequest request;
  viewer_->send_media_control(proto::make_media_control_message(request));
  ASSERT_TRUE(eventually([&] { return transform()->keyframe_requests() == forced + 1; }));
  ASSERT_TRUE(eventually([&] { return pictures().size() == 5; }));
  EXPECT_TRUE(pictures()[4].keyframe);
  play({image_frame(), TimeoutStep{100}});
  ASSERT_TRUE(eventually([&] { return pictures().size() == 6; }));
  play({TimeoutStep{100}});
  EXPECT_EQ(submitted_images(), (std::vector<uint64_t>{1, 1, 1, 1, 1, 2}));
}

TEST_F(HostMediaThread, PacesSubmissionsAndStampsADeferredImageWithItsCaptureTime) {
  start_streaming();
  const uint64_t first_at = clock_->now_us();
  // Two new images at once: the second waits nine tenths of the 16,666 us interval and
  // then goes out with its own capture time, not the time it was submitted.
  play({image_frame(), image_frame()});
  EXPECT_EQ(submitted_images(), std::vector<uint64_t>{1});
  play({TimeoutStep{14}});  // 14 ms of 1 ms waits
  EXPECT_EQ(submitted_images(), std::vector<uint64_t>{1});
  play({TimeoutStep{1}});
  ASSERT_TRUE(eventually([&] { return pictures().size() == 2; }));
  EXPECT_EQ(submitted_images(), (std::vector<uint64_t>{1, 3}));
  const auto deferred = pictures()[1];
  EXPECT_EQ(deferred.image, 3u);
  EXPECT_FALSE(deferred.keyframe);
  EXPECT_EQ(deferred.capture_time_us, static_cast<uint32_t>(first_at));
  EXPECT_GE(clock_->now_us(), first_at + 15'000);
}

TEST_F(HostMediaThread, RepeatsAStillPointerEvery500MsWithShapeZeroBeforeAnyShape) {
  desktop_->set_displays(
      {fake_display("main", 0, 0, 1920, 1080), fake_display("right", 1920, 0, 1920, 1080)});
  start(HostSettings{1u, std::nullopt, 60, 16'000'000});
  play({image_frame()});
  ASSERT_TRUE(eventually([&] { return submitted_images().size() == 1; }));
  // Nothing is reported before the pointer is.
  play({TimeoutStep{100}});
  EXPECT_TRUE(viewer_->cursor_positions().empty());

  play({pointer_frame(10, 20, true)});
  play({TimeoutStep{62}});  // 496 ms of 8 ms waits
  ASSERT_TRUE(eventually([&] { return viewer_->cursor_positions().size() == 1; }));
  play({TimeoutStep{1}});
  ASSERT_TRUE(eventually([&] { return viewer_->cursor_positions().size() == 2; }));
  const auto positions = viewer_->cursor_positions();
  for (size_t i = 0; i < positions.size(); ++i) {
    EXPECT_EQ(positions[i].sequence, i + 1);
    EXPECT_EQ(positions[i].x, 1930);  // the display's corner is added
    EXPECT_EQ(positions[i].y, 20);
    EXPECT_EQ(positions[i].shape_id, 0u);
    EXPECT_EQ(positions[i].flags, proto::CursorPositionRecord::kVisible);
  }
  // A move is sent at once.
  play({pointer_frame(11, 20, false)});
  ASSERT_TRUE(eventually([&] { return viewer_->cursor_positions().size() == 3; }));
  EXPECT_EQ(viewer_->cursor_positions()[2].flags, 0);
  EXPECT_EQ(viewer_->cursor_positions()[2].x, 1931);
}

TEST_F(HostMediaThread, SendsAShapeOnlyWhenItsImageChangedAndShrinksOneTooLargeToTravel) {
  start_streaming();
  const auto arrow = pointer_shape(64, 32, 0x11, 1, 2);
  play({pointer_frame(100, 100, true, arrow)});
  ASSERT_EQ(cursor_shapes(), 1u);
  EXPECT_EQ(shapes()[0].shape_id(), 1u);
  EXPECT_EQ(shapes()[0].width(), 64u);
  EXPECT_EQ(shapes()[0].hotspot_y(), 2u);

  // The same bytes with another hotspot: no new shape; the position uses the new hotspot.
  play({pointer_frame(100, 100, true, pointer_shape(64, 32, 0x11, 7, 9))});
  EXPECT_EQ(cursor_shapes(), 1u);
  ASSERT_TRUE(eventually([&] { return viewer_->cursor_positions().size() == 2; }));
  EXPECT_EQ(viewer_->cursor_positions()[1].x, 107);
  EXPECT_EQ(viewer_->cursor_positions()[1].y, 109);
  EXPECT_EQ(viewer_->cursor_positions()[1].shape_id, 1u);

  // The same bytes at 32 x 64 are another image.
  play({pointer_frame(100, 100, true, pointer_shape(32, 64, 0x11))});
  ASSERT_EQ(cursor_shapes(), 2u);
  EXPECT_EQ(shapes()[1].shape_id(), 2u);
  EXPECT_EQ(shapes()[1].width(), 32u);
  EXPECT_EQ(shapes()[1].height(), 64u);

  // A 1024 x 1024 image would be dropped by the control stream: it goes out shrunk.
  play({pointer_frame(0, 0, true, pointer_shape(1024, 1024, 0x22, 1023, 512))});
  ASSERT_EQ(cursor_shapes(), 3u);
  const auto big = shapes()[2];
  EXPECT_EQ(big.shape_id(), 3u);
  EXPECT_EQ(big.width(), 342u);
  EXPECT_EQ(big.hotspot_x(), 341u);
  EXPECT_EQ(big.hotspot_y(), 170u);
  EXPECT_LE(control_messages().back().ByteSizeLong(), proto::kControlMaxFrameLen);
  // Reported again as captured: nothing new.
  play({pointer_frame(0, 0, true, pointer_shape(1024, 1024, 0x22, 1023, 512))});
  EXPECT_EQ(cursor_shapes(), 3u);

  // A shape the ending session no longer takes is not counted as sent.
  session_->control_outbox =
      net::make_unbounded_channel<proto::ControlMessage>(runtime_.get_executor()).second;
  play({pointer_frame(1, 1, true, pointer_shape(8, 8, 0x33))});
  ASSERT_TRUE(eventually([&] {
    const auto positions = viewer_->cursor_positions();
    return !positions.empty() && positions.back().x == 1 + 0;
  }));
  EXPECT_EQ(viewer_->cursor_positions().back().shape_id, 3u);
}

TEST_F(HostMediaThread, RetriesUnavailableCaptureEvery250MsWithoutAConfiguration) {
  desktop_->fail_duplication_starts(4);
  start();
  viewer_->open_media_control();
  ASSERT_TRUE(eventually([&] { return desktop_->duplication_starts() == 1; }));
  ASSERT_TRUE(eventually([&] { return configs().size() == 1; }));
  EXPECT_EQ(configs()[0].epoch(), 1u);  // none was sent for the failed starts
  EXPECT_EQ(display_lists(), 5u);       // sent again with every try
  const auto starts = desktop_->start_times_us();
  ASSERT_EQ(starts.size(), 5u);
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i] - starts[i - 1], 250'000u);
  EXPECT_EQ(log_.count("duplication unavailable; retrying error=not available:"), 4u);
}

TEST_F(HostMediaThread, LostCaptureRebuildsWithTheNextEpochAKeyframeAndContinuingIds) {
  start_streaming();
  play({pointer_frame(3, 3, true, pointer_shape(16, 16, 0x44)), image_frame(), TimeoutStep{16}});
  ASSERT_TRUE(eventually([&] { return pictures().size() == 2; }));
  ASSERT_EQ(cursor_shapes(), 1u);

  play({FailureStep{media::MediaError(media::MediaErrorCases::SourceLost{})}});
  ASSERT_TRUE(eventually([&] { return configs().size() == 2; }));
  EXPECT_EQ(configs()[1].epoch(), 2u);
  EXPECT_EQ(desktop_->duplication_starts(), 2u);
  EXPECT_EQ(display_lists(), 2u);
  // The same shape after the rebuild is not sent again.
  play({pointer_frame(3, 3, true, pointer_shape(16, 16, 0x44)), image_frame()});
  ASSERT_TRUE(eventually([&] { return pictures().size() == 3; }));
  const auto rebuilt = pictures()[2];
  EXPECT_EQ(rebuilt.frame_id, 3u);
  EXPECT_EQ(rebuilt.epoch, 2);
  EXPECT_TRUE(rebuilt.keyframe);
  EXPECT_EQ(rebuilt.image, 3u);
  EXPECT_EQ(cursor_shapes(), 1u);
  EXPECT_EQ(viewer_->cursor_positions().back().shape_id, 1u);
  EXPECT_EQ(log_.count("screen streaming stopped"), 0u);
}

TEST_F(HostMediaThread, ALostDeviceUnderTheEncoderRebuildsLikeALostCapture) {
  start_streaming();
  const media::MediaError lost(media::MediaErrorCases::SourceLost{});
  // The conversion into the encoder's input fails first, then the submission to the
  // transform of the rebuilt pipeline.
  backend_->converter_control()->fail_next_convert(lost);
  play({image_frame(), TimeoutStep{16}});
  ASSERT_TRUE(eventually([&] { return configs().size() == 2; }));
  EXPECT_EQ(configs()[1].epoch(), 2u);
  EXPECT_EQ(desktop_->duplication_starts(), 2u);

  transform()->fail_next_input(lost);
  play({image_frame(), TimeoutStep{16}});
  ASSERT_TRUE(eventually([&] { return configs().size() == 3; }));
  EXPECT_EQ(configs()[2].epoch(), 3u);
  EXPECT_EQ(desktop_->duplication_starts(), 3u);

  // The stream goes on with the third pipeline's keyframe.
  play({image_frame(), TimeoutStep{16}});
  ASSERT_TRUE(eventually([&] { return !pictures().empty() && pictures().back().epoch == 3; }));
  EXPECT_TRUE(pictures().back().keyframe);
  EXPECT_EQ(log_.count("screen streaming stopped"), 0u);
}

TEST_F(HostMediaThread, BestSpeedRebuildsWhileAutoAndBestQualityOnlyChangeTheBitRate) {
  desktop_->set_displays({fake_display("main", 0, 0, 1920, 1080)});
  start_streaming();
  send_quality(proto::QualityPreference::BestQuality);
  ASSERT_TRUE(eventually([&] { return transform()->bitrates().size() == 1; }));
  send_quality(proto::QualityPreference::Auto);
  ASSERT_TRUE(eventually([&] { return transform()->bitrates().size() == 2; }));
  EXPECT_EQ(transform()->bitrates(), (std::vector<uint32_t>{32'000'000, 16'000'000}));
  play({TimeoutStep{5}});
  EXPECT_EQ(configs().size(), 1u);

  send_quality(proto::QualityPreference::BestSpeed);
  ASSERT_TRUE(eventually([&] { return configs().size() == 2; }));
  EXPECT_EQ(configs()[1].epoch(), 2u);
  EXPECT_EQ(configs()[1].width(), 1348u);
  EXPECT_EQ(configs()[1].height(), 758u);
  EXPECT_EQ(backend_->last_settings()->bitrate, 8'000'000u);

  send_quality(proto::QualityPreference::Auto);  // away from BestSpeed: rebuilt again
  ASSERT_TRUE(eventually([&] { return configs().size() == 3; }));
  EXPECT_EQ(configs()[2].width(), 1920u);
  EXPECT_EQ(backend_->last_settings()->bitrate, 16'000'000u);
}

TEST_F(HostMediaThread, AStopIsSeenWithinOneCaptureWait) {
  start_streaming();
  uint64_t acquires_at_stop = 0;
  std::string thread_name;
  desktop_->add_steps({ActionStep{[&] {
    acquires_at_stop = desktop_->acquires();
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
    stream_.reset();
  }}});
  ASSERT_TRUE(wait_for_host_threads(std::chrono::milliseconds(testing::kWaitLimit)));
  EXPECT_EQ(desktop_->acquires(), acquires_at_stop);
  EXPECT_EQ(thread_name, "velm-host-media");
  EXPECT_EQ(desktop_->live_duplications(), 0u);
  EXPECT_EQ(log_.count("screen streaming stopped"), 0u);
}

TEST_F(HostMediaThread, TheEndOfTheSessionEndsTheThreadAndTheMediaControlTask) {
  start_streaming();
  session_->end();
  ASSERT_TRUE(wait_for_host_threads(std::chrono::milliseconds(testing::kWaitLimit)));
  EXPECT_EQ(desktop_->live_duplications(), 0u);
  EXPECT_EQ(log_.count("screen streaming stopped"), 0u);
  EXPECT_TRUE(eventually([&] { return stream_->tasks()[1].outcome().has_value(); }));
}

TEST_F(HostMediaThread, WaitsForADisplayAndFailsWhenDisplaysCannotBeListed) {
  desktop_->set_displays({});
  start();
  viewer_->open_media_control();
  // Every 500 ms (virtual) the displays are listed again; nothing is announced meanwhile.
  ASSERT_TRUE(eventually([&] { return desktop_->enumerations() >= 3; }));
  EXPECT_EQ(display_lists(), 0u);
  EXPECT_TRUE(configs().empty());
  desktop_->set_displays({fake_display("late", 0, 0, 1024, 768)});
  ASSERT_TRUE(eventually([&] { return configs().size() == 1; }));
  EXPECT_EQ(configs()[0].width(), 1024u);
  EXPECT_EQ(display_lists(), 1u);

  // Listing the displays is fatal only when the platform cannot be asked at all.
  desktop_->fail_enumeration(media::platform_failure("creating the DXGI factory", "denied"));
  desktop_->add_steps({FailureStep{media::MediaError(media::MediaErrorCases::SourceLost{})}});
  ASSERT_TRUE(wait_for_host_threads(std::chrono::milliseconds(testing::kWaitLimit)));
  EXPECT_EQ(log_.count("screen streaming stopped error=creating the DXGI factory: denied"), 1u);
}

TEST_F(HostMediaThread, AFatalCaptureErrorStopsStreamingAndEndsTheMediaControlTask) {
  start_streaming();
  desktop_->add_steps(
      {FailureStep{media::platform_failure("acquiring a desktop frame", "device removed")}});
  ASSERT_TRUE(wait_for_host_threads(std::chrono::milliseconds(testing::kWaitLimit)));
  EXPECT_EQ(log_.count("screen streaming stopped error=acquiring a desktop frame: device removed"),
            1u);
  EXPECT_TRUE(eventually([&] { return stream_->tasks()[1].outcome().has_value(); }));
  EXPECT_EQ(stream_->tasks()[1].outcome(), net::TaskOutcome::Completed);
  // The session goes on: the datagram task still acknowledges input.
  proto::InputEvent event;
  event.mutable_pointermove()->set_x(1);
  viewer_->send_input(1, {event});
  EXPECT_TRUE(eventually([&] { return viewer_->input_acks().size() == 1; }));
}

TEST_F(HostMediaThread, ReadiesItsThreadFirstAndStopsWhenThePlatformRefuses) {
  std::atomic<int> started = 0;
  start_thread_ = [&started]() -> media::MediaResult<void> {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::string(name) == "velm-host-media") ++started;
    return {};
  };
  start_streaming();
  EXPECT_EQ(started.load(), 1);
  stop_and_wait();

  start_thread_ = [] {
    return media::MediaResult<void>(
        velm::unexpected(media::platform_failure("starting Media Foundation", "refused")));
  };
  const uint32_t enumerations = desktop_->enumerations();
  start();
  ASSERT_TRUE(wait_for_host_threads(std::chrono::milliseconds(testing::kWaitLimit)));
  EXPECT_EQ(log_.count("screen streaming stopped error=starting Media Foundation: refused"), 1u);
  EXPECT_EQ(desktop_->enumerations(), enumerations);  // nothing was captured
}

}  // namespace
}  // namespace velm::stream
