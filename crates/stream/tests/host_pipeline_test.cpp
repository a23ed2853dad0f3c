// How the host media thread's pipeline survives its encoder: a creation refused at the
// capture size, a frame the transform swallows, an output thread that failed, and frames the
// send thread cannot cut for the viewer; plus the send thread's statistics.
#include <gtest/gtest.h>

#include <regex>

#include "support/fake_captured_image.hpp"
#include "support/host_stream_fixture.hpp"
#include "velm/proto/input_datagram.hpp"
#include "velm/stream/host/encoded_size.hpp"

namespace velm::stream {
namespace {

using media::testing::fake_display;
using media::testing::FakeEncoderBackend;
using media::testing::TimeoutStep;
using testing::eventually;
using testing::image_frame;

// The fake backend, refusing encoders of more than `max_pixels` like a hardware encoder with
// a size limit (the tiny proof frame always fits).
class SizeLimitedBackend final : public media::EncoderBackend {
 public:
  explicit SizeLimitedBackend(uint64_t max_pixels) : max_pixels_(max_pixels) {}

  std::string name() const override { return inner_.name(); }
  media::MediaResult<std::shared_ptr<media::AsyncTransform>> create_transform(
      const media::GpuDevice& device, const media::EncoderSettings& settings) override {
    tried_.push_back({settings.width, settings.height});
    if (uint64_t{settings.width} * settings.height > max_pixels_) {
      return velm::unexpected(
          media::platform_failure("setting the H.264 output type", "size not supported"));
    }
    return inner_.create_transform(device, settings);
  }
  media::MediaResult<std::unique_ptr<media::FrameConverter>> create_converter(
      const media::GpuDevice& device, const media::CapturedImage& image, uint32_t capture_width,
      uint32_t capture_height, const media::EncoderSettings& settings) override {
    return inner_.create_converter(device, image, capture_width, capture_height, settings);
  }
  media::MediaResult<std::unique_ptr<media::CapturedImage>> create_probe_image(
      const media::GpuDevice& device, uint32_t width, uint32_t height) override {
    return inner_.create_probe_image(device, width, height);
  }

  // Every size a transform was asked for, the proof's first (read after the threads ended).
  const std::vector<EncodedSize>& tried() const { return tried_; }

 private:
  uint64_t max_pixels_;
  FakeEncoderBackend inner_;
  std::vector<EncodedSize> tried_;
};

class HostPipeline : public testing::HostStreamFixture {
 protected:
  SizeLimitedBackend* limit_encoders(uint64_t max_pixels) {
    auto backend = std::make_unique<SizeLimitedBackend>(max_pixels);
    SizeLimitedBackend* raw = backend.get();
    std::vector<std::unique_ptr<media::EncoderBackend>> backends;
    backends.push_back(std::move(backend));
    factory_ = std::make_shared<media::EncoderFactory>(std::move(backends));
    return raw;
  }
};

TEST_F(HostPipeline, AnEncoderRefusedWithoutABudgetIsTriedOnceMoreWithinTheDefaultBudget) {
  desktop_->set_displays({fake_display("main", 0, 0, 3840, 2160)});
  SizeLimitedBackend* backend = limit_encoders(kDefaultPixelBudget);
  start();
  open_media_control();
  EXPECT_EQ(configs()[0].width(), 2022u);
  EXPECT_EQ(configs()[0].height(), 1138u);
  play({image_frame()});
  EXPECT_TRUE(eventually([&] { return pictures().size() == 1; }));
  stop_and_wait();
  const std::vector<EncodedSize> expected = {
      {media::EncoderFactory::kProofWidth, media::EncoderFactory::kProofHeight},
      {3840, 2160},
      {2022, 1138}};
  EXPECT_EQ(backend->tried(), expected);
  EXPECT_EQ(log_.count("screen streaming stopped"), 0u);
}

TEST_F(HostPipeline, AnEncoderRefusedWithinABudgetStopsStreaming) {
  struct Case {
    std::optional<uint32_t> max_pixels;
    uint64_t encoder_limit;
    size_t tries;  // after the proof
  };
  const Case cases[] = {
      {std::nullopt, 1'000'000, 2},  // the retry is refused as well
      {2'000'000u, 1'000'000, 1},    // a budget was in force: no retry
  };
  for (const auto& c : cases) {
    desktop_->set_displays({fake_display("main", 0, 0, 3840, 2160)});
    SizeLimitedBackend* backend = limit_encoders(c.encoder_limit);
    testing::LogCapture log({"velm_stream::host"});
    start(HostSettings{std::nullopt, c.max_pixels, 60, 16'000'000});
    ASSERT_TRUE(wait_for_host_threads(std::chrono::milliseconds(testing::kWaitLimit)));
    EXPECT_EQ(backend->tried().size(), 1 + c.tries) << c.encoder_limit;
    EXPECT_EQ(log.count("screen streaming stopped error=setting the H.264 output type: size not "
                        "supported"),
              1u);
  }
}

TEST_F(HostPipeline, AFrameTheTransformSwallowedExpiresAndSubmissionResumes) {
  start_streaming();
  transform()->swallow_next_frames(1);
  play({image_frame(), TimeoutStep{16}});
  ASSERT_TRUE(eventually([&] { return submitted_images().size() == 2; }));
  // Image 3 waits behind the swallowed frame until that is a second old.
  play({image_frame(), TimeoutStep{900}});
  EXPECT_EQ(submitted_images().size(), 2u);
  play({TimeoutStep{200}});
  ASSERT_TRUE(eventually([&] { return pictures().size() == 2; }));
  EXPECT_EQ(pictures()[1].image, 3u);
  EXPECT_EQ(configs().size(), 1u);  // the same pipeline
}

TEST_F(HostPipeline, AFailedOutputThreadRebuildsThePipelineUnlessAFreshOneFailsAgain) {
  testing::LogCapture media_log({"velm_media::windows::mf"});
  start_streaming();
  transform()->fail_next_output(media::platform_failure("reading encoded output", "lost"));
  play({image_frame(), TimeoutStep{16}});
  // The next submission learns of the end and a new pipeline starts with a keyframe.
  play({image_frame(), TimeoutStep{16}});
  ASSERT_TRUE(eventually([&] { return configs().size() == 2; }));
  EXPECT_EQ(configs()[1].epoch(), 2u);
  play({image_frame(), TimeoutStep{16}});
  ASSERT_TRUE(eventually([&] { return pictures().size() == 2; }));
  EXPECT_EQ(pictures()[1].epoch, 2);
  EXPECT_TRUE(pictures()[1].keyframe);
  EXPECT_EQ(pictures()[1].image, 4u);

  // A pipeline that produced frames may fail the same way and be rebuilt again ...
  transform()->fail_next_output(media::platform_failure("reading encoded output", "lost"));
  play({image_frame(), TimeoutStep{16}, image_frame(), TimeoutStep{16}});
  ASSERT_TRUE(eventually([&] { return configs().size() == 3; }));
  // ... but a fresh one failing before its first frame will not recover.
  transform()->fail_next_output(media::platform_failure("reading encoded output", "lost again"));
  desktop_->add_steps({image_frame(), TimeoutStep{16}, image_frame(), TimeoutStep{16}});
  ASSERT_TRUE(wait_for_host_threads(std::chrono::milliseconds(testing::kWaitLimit)));
  EXPECT_EQ(log_.count("screen streaming stopped error="), 1u);
  EXPECT_EQ(log_.count("lost again"), 1u);
  EXPECT_EQ(pictures().size(), 2u);
  EXPECT_EQ(media_log.count("encoder output failed"), 3u);
}

TEST_F(HostPipeline, AFrameTooLargeForTheViewerIsRefusedAndUsesUpItsId) {
  // At the in-memory connection's 1200 bytes a datagram carries 1176: 4,096 of them hold
  // 4,816,896 bytes.
  backend_->options().transform.keyframe_size = 4'816'897;
  start();
  open_media_control();
  play({image_frame()});
  ASSERT_TRUE(eventually([&] {
    return log_.count("packetisation failed error=frame of 4816897 bytes is too large");
  }));
  play({image_frame(), TimeoutStep{16}});
  ASSERT_TRUE(eventually([&] { return pictures().size() == 1; }));
  EXPECT_EQ(pictures()[0].frame_id, 2u);  // the viewer sees that frame 1 is missing
  EXPECT_EQ(pictures()[0].image, 2u);
  EXPECT_FALSE(pictures()[0].keyframe);
}

TEST_F(HostPipeline, SendsTheHostStatisticsOncePerPeriod) {
  start_streaming();
  // A frame every 15 ms (the pace allows one after 14,999 us): the report comes with the
  // frame that completes the second, the 68th.
  for (size_t i = 1; i <= 70; ++i) {
    play({image_frame(), TimeoutStep{15}});
    ASSERT_TRUE(eventually([&] { return pictures().size() == 1 + i; }));
  }
  const std::string text = log_.text();
  const std::regex line("debug host frames=(\\d+) encode_p50_us=\\d+ capture_to_send_p50_us=\\d+");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(text, match, line)) << text;
  EXPECT_EQ(log_.count("debug host frames="), 1u);
  EXPECT_EQ(match[1], "68");
}

TEST_F(HostPipeline, DroppingTheStreamReleasesWhatTheViewerHeld) {
  start_streaming();
  proto::InputEvent shift;
  shift.mutable_key()->set_usb_hid_usage(0xE1);
  shift.mutable_key()->set_pressed(true);
  viewer_->send_input(1, {shift});
  ASSERT_TRUE(eventually([&] { return viewer_->input_acks().size() == 1; }));
  ASSERT_EQ(sink_->records().size(), 1u);
  stop_and_wait();
  ASSERT_TRUE(eventually([&] { return sink_->records().size() == 2; }));
  const auto release = sink_->records()[1];
  EXPECT_EQ(release.keyboard.scan, sink_->records()[0].keyboard.scan);
  EXPECT_TRUE(release.keyboard.flags & media::kKeyEventKeyUp);
}

}  // namespace
}  // namespace velm::stream
