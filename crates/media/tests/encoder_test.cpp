#include "velm/media/encoder/h264_encoder.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_captured_image.hpp"
#include "support/fake_encoder_backend.hpp"
#include "support/fake_transform.hpp"
#include "support/media_log_capture.hpp"
#include "support/toy_codec.hpp"

namespace velm::media {
namespace {

using namespace std::chrono_literals;
using testing::fake_image_checksum;
using testing::FakeBackendOptions;
using testing::FakeCapturedImage;
using testing::FakeEncoderBackend;
using testing::FakeTransform;
using testing::ToyFrame;

constexpr auto kLong = 5s;  // only a broken encoder waits this long
constexpr EncoderSettings kSettings{1280, 720, 30, 8'000'000};

// Media time that moves only when a test says so; read from the output thread too.
class ManualClock final : public MediaClock {
 public:
  uint64_t now_us() override { return now_.load(); }
  void sleep_for(std::chrono::microseconds duration) override { advance(duration); }
  void advance(std::chrono::microseconds by) { now_ += static_cast<uint64_t>(by.count()); }

 private:
  std::atomic<uint64_t> now_{1'000'000};
};

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = kLong) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

ToyFrame decode(const EncodedFrame& frame) {
  auto decoded = testing::decode_toy_frame(frame.bytes);
  EXPECT_TRUE(decoded.frame) << decoded.error;
  return decoded.frame.value_or(ToyFrame{});
}

class EncoderCore : public ::testing::Test {
 protected:
  EncoderCore() : log_("velm_media::windows::mf"), image_(1920, 1080, 1) {
    device_.name = "fake adapter";
  }

  void TearDown() override {
    if (!encoder_) return;
    auto signals = encoder_->signals();
    encoder_.reset();
    EXPECT_TRUE(signals->wait_output_end(kLong)) << "the output thread outlived its encoder";
  }

  // A new encoder on a new fake backend; its frames are taken.
  H264Encoder& start(FakeBackendOptions options = {}, EncoderSettings settings = kSettings) {
    if (encoder_) TearDown();
    backend_ = std::make_unique<FakeEncoderBackend>(std::move(options));
    return restart(settings);
  }

  // A new encoder on the same backend.
  H264Encoder& restart(EncoderSettings settings = kSettings) {
    if (encoder_) TearDown();
    auto created = create_h264_encoder(*backend_, device_, image_, image_.width(), image_.height(),
                                       settings, {&clock_, 1000ms});
    EXPECT_TRUE(created) << created.error().message();
    encoder_.emplace(std::move(*created));
    frames_ = take_encoder_output(*encoder_);
    EXPECT_TRUE(frames_);
    return *encoder_;
  }

  FakeTransform& fake() { return *backend_->last_transform(); }
  EncoderSignals& signals() { return *encoder_->signals(); }

  bool credits_reach(uint32_t count) {
    return eventually([&] { return signals().credits() == count; });
  }

  MediaResult<bool> submit(uint64_t capture_us, std::chrono::nanoseconds wait = kLong) {
    return submit_encoder_frame(*encoder_, capture_us, wait);
  }

  std::optional<EncodedFrame> next_frame() { return frames_->receive_for(kLong); }

  ManualClock clock_;
  testing::MediaLogCapture log_;
  std::unique_ptr<FakeEncoderBackend> backend_;
  FakeCapturedImage image_;
  GpuDevice device_;
  std::optional<H264Encoder> encoder_;
  std::optional<EncodedFrameReceiver> frames_;
};

TEST_F(EncoderCore, DeliversEachSubmittedImageInOrderThroughTheRingOfSlots) {
  H264Encoder& encoder = start();
  EXPECT_EQ(encoder.name(), "fake h264");
  ASSERT_TRUE(fake().wait_for_idle_reader(kLong));
  EXPECT_EQ(fake().reader_thread_name(), "velm-encoder-ou");
  constexpr uint64_t kFrames = 9;
  for (uint64_t i = 0; i < kFrames; ++i) {
    image_.show(100 + i);
    ASSERT_TRUE(credits_reach(1));
    fake().hold_events(true);  // the output is read 10 us after the submission
    ASSERT_EQ(submit(5'000 + i), true) << "frame " << i;
    clock_.advance(10us);
    fake().hold_events(false);
    auto frame = next_frame();
    ASSERT_TRUE(frame) << "frame " << i;
    const ToyFrame toy = decode(*frame);
    EXPECT_EQ(toy.frame_index, i);
    EXPECT_EQ(toy.image_checksum, fake_image_checksum(100 + i));
    EXPECT_EQ(toy.reference, i == 0 ? ToyFrame::kNoReference : i - 1);
    EXPECT_EQ(frame->keyframe, i == 0);
    EXPECT_EQ(frame->capture_us, 5'000 + i);
    EXPECT_EQ(frame->encode_us, 10u);
    EXPECT_EQ(frame->bytes.size(), i == 0 ? 8192u : 512u);
  }
  const auto inputs = fake().inputs();
  ASSERT_EQ(inputs.size(), kFrames);
  for (uint64_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(inputs[i].slot, inputs[i % 4].slot) << "input " << i;
    if (i > 0 && i < 4) {
      EXPECT_NE(inputs[i].slot, inputs[i - 1].slot) << "input " << i;
    }
  }
  EXPECT_EQ(encoder.frame_index(), kFrames);
}

TEST_F(EncoderCore, RefusesWhileAFrameIsInFlightWithoutWaitingOrUsingACredit) {
  FakeBackendOptions options;
  options.transform.input_requests_at_start = 2;
  start(options);
  ASSERT_TRUE(credits_reach(2));
  fake().hold_events(true);  // the frame stays inside the transform
  ASSERT_EQ(submit(1), true);
  EXPECT_EQ(signals().credits(), 1u);

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(submit(2, 10s), false);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "waited for a credit";
  EXPECT_EQ(signals().credits(), 1u);
  EXPECT_EQ(signals().in_flight().size(), 1u);
  EXPECT_EQ(fake().inputs().size(), 1u);

  fake().hold_events(false);
  auto frame = next_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->capture_us, 1u);
  EXPECT_EQ(submit(3), true);
}

TEST_F(EncoderCore, CreditWaitIsBoundedAndLeavesTheCreditsAlone) {
  FakeBackendOptions options;
  options.transform.input_requests_at_start = 0;
  start(options);
  for (const auto wait : {0ms, 30ms}) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(submit(1, wait), false);
    EXPECT_GE(std::chrono::steady_clock::now() - before, wait);
    EXPECT_EQ(signals().credits(), 0u);
    EXPECT_TRUE(signals().in_flight_empty());
  }
  EXPECT_TRUE(fake().inputs().empty());

  // A request that arrives during the wait is taken at once.
  auto late_request = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(20ms);
    fake().request_input();
  });
  EXPECT_EQ(submit(2, 10s), true);
  late_request.get();
  // Of the late request and the one after the frame's output, one was used.
  ASSERT_TRUE(next_frame());
  ASSERT_TRUE(fake().wait_for_idle_reader(kLong));
  EXPECT_EQ(signals().credits(), 1u);
}

TEST_F(EncoderCore, FailedConversionOrInputLeavesNothingInFlight) {
  struct Case {
    const char* name;
    bool fail_input;  // else the conversion fails
    std::string expected;
  };
  const Case cases[] = {
      {"input", true, "submitting a frame: refused"},
      {"conversion", false, "converting a frame: lost device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H264Encoder& encoder = start();
    ASSERT_TRUE(credits_reach(1));
    if (c.fail_input) {
      fake().fail_next_input(platform_failure("submitting a frame", "refused"));
    } else {
      backend_->converter_control()->fail_next_convert(
          platform_failure("converting a frame", "lost device"));
    }
    auto failed = submit(1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.expected);
    EXPECT_EQ(signals().credits(), 0u) << "the credit stays used";
    EXPECT_TRUE(signals().in_flight_empty());
    EXPECT_EQ(encoder.frame_index(), 0u);

    fake().request_input();
    ASSERT_EQ(submit(2), true) << "refused as if a frame were in flight";
    auto frame = next_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->capture_us, 2u);
    EXPECT_EQ(fake().inputs().back().sample_time, 0u);
  }
}

TEST_F(EncoderCore, EveryInputRequestIsOneCredit) {
  FakeBackendOptions options;
  options.transform.input_requests_at_start = 2;
  start(options);
  ASSERT_TRUE(credits_reach(2));
  fake().request_input();
  ASSERT_TRUE(credits_reach(3));
  ASSERT_TRUE(fake().wait_for_idle_reader(kLong));
  EXPECT_EQ(signals().credits(), 3u);
}

TEST_F(EncoderCore, AnOutputNobodyWaitsForIsStampedNow) {
  start();
  ASSERT_TRUE(fake().wait_for_idle_reader(kLong));
  clock_.advance(4s);
  fake().emit_need_more_input();  // produces nothing
  fake().emit_output(true);
  auto frame = next_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->capture_us, 5'000'000u);
  EXPECT_EQ(frame->encode_us, 0u);
  EXPECT_TRUE(frame->keyframe);
  ASSERT_TRUE(fake().wait_for_idle_reader(kLong));
  EXPECT_FALSE(frames_->try_receive()) << "need-more-input gave a frame";
  EXPECT_EQ(signals().output_end(), EncoderOutputEnd::Running);
}

TEST(EncodedFrameTime, EncodeTimeSaturatesAt32Bits) {
  struct Case {
    uint64_t submit_us;
    uint64_t output_us;
    uint32_t expected;
  };
  const Case cases[] = {
      {0, 0, 0},
      {10, 5, 0},
      {7, 7 + 4'294'967'294, 4'294'967'294},
      {0, 4'294'967'295, 4'294'967'295},
      {0, 4'294'967'296, 4'294'967'295},
      {1, UINT64_MAX, 4'294'967'295},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capped_encode_us(c.submit_us, c.output_us), c.expected)
        << c.submit_us << " -> " << c.output_us;
  }
}

TEST_F(EncoderCore, EncodeTimeOfADelayedOutputIsCapped) {
  struct Case {
    std::chrono::microseconds inside;
    uint32_t expected;
  };
  const Case cases[] = {
      {1234us, 1234},
      {4'294'967'295us, 4'294'967'295},
      {4'294'967'301us, 4'294'967'295},
  };
  start();
  for (const auto& c : cases) {
    ASSERT_TRUE(credits_reach(1));
    fake().hold_events(true);
    ASSERT_EQ(submit(42), true);
    clock_.advance(c.inside);
    fake().hold_events(false);
    auto frame = next_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->encode_us, c.expected) << c.inside.count();
    EXPECT_EQ(frame->capture_us, 42u);
  }
}

TEST_F(EncoderCore, DroppingTheEncoderWhileTheThreadWaitsEndsItQuietly) {
  start();
  ASSERT_TRUE(fake().wait_for_idle_reader(kLong));
  auto transform = backend_->last_transform();
  auto signals = encoder_->signals();
  encoder_.reset();
  ASSERT_TRUE(signals->wait_output_end(kLong));
  EXPECT_EQ(signals->output_end(), EncoderOutputEnd::Quiet);
  EXPECT_TRUE(transform->is_shut_down());
  EXPECT_EQ(transform->ended_reads(), 1u);
  EXPECT_FALSE(frames_->receive_for(kLong));
  EXPECT_TRUE(frames_->closed());
  EXPECT_FALSE(log_.contains("encoder output failed"));
}

TEST_F(EncoderCore, ADroppedReceiverEndsTheThreadAtTheNextOutput) {
  start();
  frames_.reset();
  ASSERT_TRUE(fake().wait_for_idle_reader(kLong));
  EXPECT_EQ(signals().output_end(), EncoderOutputEnd::Running);
  ASSERT_EQ(submit(1), true);
  ASSERT_TRUE(signals().wait_output_end(kLong));
  EXPECT_EQ(signals().output_end(), EncoderOutputEnd::Quiet);
  EXPECT_FALSE(log_.contains("encoder output failed"));
  auto next = submit(2);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "not available: encoder output");
}

TEST_F(EncoderCore, ASwallowedFrameHoldsSubmissionsUpOnlyUntilItExpires) {
  start();
  fake().swallow_next_frames(1);
  ASSERT_EQ(submit(11), true);
  ASSERT_TRUE(credits_reach(1));  // the transform took the frame and wants the next
  EXPECT_EQ(submit(12, 0ms), false);
  clock_.advance(999ms);
  EXPECT_EQ(submit(13, 0ms), false);
  EXPECT_FALSE(log_.contains("in-flight frame expired"));
  clock_.advance(1ms);
  ASSERT_EQ(submit(14), true);
  EXPECT_TRUE(log_.contains("debug in-flight frame expired capture_us=11 age_us=1000000"))
      << log_.text();

  auto frame = next_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->capture_us, 14u);
  const ToyFrame toy = decode(*frame);
  EXPECT_EQ(toy.frame_index, 1u);
  EXPECT_TRUE(toy.keyframe) << "nothing came out before it to refer to";
}

TEST_F(EncoderCore, ALateOutputOfAnExpiredFrameIsStampedNow) {
  start();
  ASSERT_TRUE(credits_reach(1));
  fake().hold_events(true);
  ASSERT_EQ(submit(21), true);
  clock_.advance(1500ms);
  EXPECT_EQ(submit(22, 0ms), false);  // expires the entry; no credit yet
  EXPECT_TRUE(signals().in_flight_empty());
  fake().hold_events(false);
  auto frame = next_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->capture_us, clock_.now_us());
  EXPECT_EQ(frame->encode_us, 0u);
  EXPECT_EQ(decode(*frame).frame_index, 0u);
}

TEST_F(EncoderCore, AFailedOutputThreadIsReportedByTheNextSubmission) {
  start();
  fake().fail_next_output(platform_failure("reading encoded output", "device removed"));
  ASSERT_EQ(submit(1), true);
  ASSERT_TRUE(signals().wait_output_end(kLong));
  EXPECT_EQ(signals().output_end(), EncoderOutputEnd::Failed);
  EXPECT_TRUE(
      log_.contains("warning encoder output failed error=reading encoded output: "
                    "device removed"))
      << log_.text();
  EXPECT_FALSE(frames_->receive_for(kLong));
  EXPECT_TRUE(frames_->closed());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto next = submit(2);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(), "reading encoded output: device removed");
  }

  // A fresh encoder on the same backend works again.
  restart();
  ASSERT_EQ(submit(3), true);
  auto frame = next_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->capture_us, 3u);
  EXPECT_TRUE(frame->keyframe);
}

TEST_F(EncoderCore, AnOutputThreadEndingDuringTheCreditWaitEndsTheWait) {
  FakeBackendOptions options;
  options.transform.input_requests_at_start = 0;
  start(options);
  auto ends = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(20ms);
    fake().shutdown();  // the transform stops raising events on its own
  });
  const auto before = std::chrono::steady_clock::now();
  auto submitted = submit(1, 30s);
  ends.get();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error().message(), "not available: encoder output");
}

TEST_F(EncoderCore, BitrateIsKeptOnlyWhenTheTransformTakesIt) {
  for (const bool supported : {true, false}) {
    SCOPED_TRACE(supported);
    FakeBackendOptions options;
    options.transform.bitrate_supported = supported;
    H264Encoder& encoder = start(options);
    set_encoder_bitrate(encoder, 2'500'000);
    EXPECT_EQ(fake().bitrates(), std::vector<uint32_t>{2'500'000});
    EXPECT_EQ(encoder.settings().bitrate, supported ? 2'500'000u : kSettings.bitrate);
  }
}

TEST_F(EncoderCore, AForcedKeyframeIsTheNextFrameSubmitted) {
  H264Encoder& encoder = start();
  for (uint64_t i = 0; i < 4; ++i) {
    if (i == 2) force_keyframe(encoder);
    ASSERT_EQ(submit(i), true);
    auto frame = next_frame();
    ASSERT_TRUE(frame);
    const ToyFrame toy = decode(*frame);
    const bool keyframe = i == 0 || i == 2;
    EXPECT_EQ(frame->keyframe, keyframe) << "frame " << i;
    EXPECT_EQ(toy.reference, keyframe ? ToyFrame::kNoReference : i - 1) << "frame " << i;
  }
  EXPECT_EQ(fake().keyframe_requests(), 1u);
}

TEST_F(EncoderCore, SampleTimesCountFramesAtTheFrameRate) {
  struct Case {
    uint32_t fps;
    uint64_t duration;
  };
  const Case cases[] = {{0, 10'000'000}, {1, 10'000'000}, {30, 333'333}, {60, 166'666}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    EXPECT_EQ(encoder_frame_duration(c.fps), c.duration);
    EncoderSettings settings = kSettings;
    settings.fps = c.fps;
    start({}, settings);
    for (uint64_t i = 0; i < 3; ++i) {
      ASSERT_EQ(submit(i), true);
      ASSERT_TRUE(next_frame());
    }
    const auto inputs = fake().inputs();
    ASSERT_EQ(inputs.size(), 3u);
    for (uint64_t i = 0; i < 3; ++i) {
      EXPECT_EQ(inputs[i].sample_time, i * c.duration);
      EXPECT_EQ(inputs[i].duration, c.duration);
    }
  }
}

TEST(EncoderCreation, AStepFailingAfterTheOutputThreadStartedEndsTheThread) {
  struct Case {
    const char* name;
    void (*configure)(FakeBackendOptions&);
    std::string expected;
    bool thread_started;
  };
  const Case cases[] = {
      {"transform",
       [](FakeBackendOptions& o) {
         o.transform_failure = platform_failure("activating the encoder", "class not registered");
       },
       "activating the encoder: class not registered", false},
      {"converter",
       [](FakeBackendOptions& o) {
         o.converter_failure = platform_failure("creating the video processor", "no support");
       },
       "creating the video processor: no support", true},
      {"slot",
       [](FakeBackendOptions& o) {
         o.slot_failure = platform_failure("wrapping an NV12 texture", "out of memory");
       },
       "wrapping an NV12 texture: out of memory", true},
      {"streaming",
       [](FakeBackendOptions& o) {
         o.transform.begin_streaming_failure = platform_failure("starting the encoder", "busy");
       },
       "starting the encoder: busy", true},
  };
  FakeCapturedImage image(1920, 1080);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackendOptions options;
    c.configure(options);
    FakeEncoderBackend backend(options);
    auto created = create_h264_encoder(backend, GpuDevice{}, image, 1920, 1080, kSettings);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), c.expected);
    auto transform = backend.last_transform();
    if (!c.thread_started) {
      EXPECT_EQ(transform, nullptr);
      continue;
    }
    ASSERT_NE(transform, nullptr);
    EXPECT_TRUE(transform->is_shut_down());
    // The thread saw the end and let go of the transform.
    EXPECT_TRUE(eventually([&] { return transform->ended_reads() == 1; }));
    EXPECT_TRUE(eventually([&] { return transform.use_count() == 2; }));  // backend + here
  }
}

}  // namespace
}  // namespace velm::media
