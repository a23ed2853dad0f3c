#include "support/async_transform_conformance.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "velm/media/async_transform.hpp"
#include "velm/media/encoder/encoder_settings.hpp"

namespace velm::media::testing {

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(AsyncTransformConformance);

std::string transform_conformance_name(
    const ::testing::TestParamInfo<TransformConformanceSubject>& info) {
  return info.param.label;
}

namespace {

constexpr EncoderSettings kSettings{320, 192, 30, 2'000'000};

struct Output {
  std::vector<uint8_t> bytes;
  bool keyframe = false;
};

// Drives one transform the way the encoder does: a reader thread turns events into credits
// and outputs; the test thread converts and submits.
class TransformDriver {
 public:
  explicit TransformDriver(const TransformConformanceSubject& subject)
      : timeout_(subject.event_timeout),
        skip_without_transform_(subject.skip_without_transform),
        backend_(subject.make_backend()),
        device_(subject.make_device()) {}

  TransformDriver(const TransformDriver&) = delete;
  TransformDriver& operator=(const TransformDriver&) = delete;

  ~TransformDriver() {
    if (transform_) transform_->shutdown();
    if (reader_.joinable()) reader_.join();
  }

  // Creates the transform and the converter and starts reading events (not streaming).
  ::testing::AssertionResult open() {
    if (!backend_) return ::testing::AssertionFailure() << "no backend";
    auto image = backend_->create_probe_image(device_, kSettings.width, kSettings.height);
    if (!image) return ::testing::AssertionFailure() << image.error().message();
    image_ = std::move(*image);
    auto transform = backend_->create_transform(device_, kSettings);
    if (!transform && skip_without_transform_) {
      skip_reason_ = backend_->name() + ": " + transform.error().message();
      return ::testing::AssertionFailure() << *skip_reason_;
    }
    if (!transform) return ::testing::AssertionFailure() << transform.error().message();
    transform_ = std::move(*transform);
    if (!transform_) return ::testing::AssertionFailure() << "null transform";
    auto converter =
        backend_->create_converter(device_, *image_, kSettings.width, kSettings.height, kSettings);
    if (!converter) return ::testing::AssertionFailure() << converter.error().message();
    converter_ = std::move(*converter);
    for (auto& slot : slots_) {
      auto created = converter_->create_slot();
      if (!created) return ::testing::AssertionFailure() << created.error().message();
      slot = std::move(*created);
    }
    reader_ = std::thread([this] { read_events(); });
    return ::testing::AssertionSuccess();
  }

  AsyncTransform& transform() { return *transform_; }
  // Why `open` failed on a subject that skips without its transform.
  const std::optional<std::string>& skip_reason() const { return skip_reason_; }

  // Waits for an input request not used yet and uses it.
  bool take_credit() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout_, [&] { return credits_ > used_credits_ || ended_; })) {
      return false;
    }
    if (credits_ == used_credits_) return false;
    ++used_credits_;
    return true;
  }

  // Converts the image into the next slot and submits it.
  MediaResult<void> submit() {
    EncoderInputSlot& slot = *slots_[submitted_ % slots_.size()];
    if (auto converted = converter_->convert(slot); !converted) return converted;
    const uint64_t duration = encoder_frame_duration(kSettings.fps);
    auto fed = transform_->submit_input(slot, submitted_ * duration, duration);
    if (fed) ++submitted_;
    return fed;
  }

  // Waits for the next output not handed out yet.
  std::optional<Output> next_output() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout_,
                           [&] { return outputs_.size() > handed_out_ || ended_; }) ||
        outputs_.size() == handed_out_) {
      return std::nullopt;
    }
    return outputs_[handed_out_++];
  }

  // One frame the way the encoder does it: a credit, a submission, its output.
  std::optional<Output> encode_one() {
    if (!take_credit()) {
      ADD_FAILURE() << "no input request";
      return std::nullopt;
    }
    if (auto fed = submit(); !fed) {
      ADD_FAILURE() << fed.error().message();
      return std::nullopt;
    }
    auto output = next_output();
    if (!output) ADD_FAILURE() << "no output for frame " << submitted_ - 1;
    return output;
  }

  bool wait_ended() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout_, [&] { return ended_; });
  }

  size_t outputs() {
    std::lock_guard lock(mutex_);
    return outputs_.size();
  }
  std::vector<TransformEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::optional<MediaError> output_failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  void read_events() {
    std::vector<uint8_t> bytes;
    for (;;) {
      const TransformEvent event = transform_->wait_event();
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      switch (event) {
        case TransformEvent::Ended:
          ended_ = true;
          changed_.notify_all();
          return;
        case TransformEvent::InputWanted:
          ++credits_;
          break;
        case TransformEvent::OutputReady: {
          auto output = transform_->take_output(bytes);
          if (!output) {
            failure_ = output.error();
          } else if (output->has_value()) {
            outputs_.push_back({bytes, (*output)->keyframe});
          }
          break;
        }
      }
      changed_.notify_all();
    }
  }

  const std::chrono::milliseconds timeout_;
  const bool skip_without_transform_;
  std::optional<std::string> skip_reason_;
  std::unique_ptr<EncoderBackend> backend_;
  GpuDevice device_;
  std::unique_ptr<CapturedImage> image_;
  std::shared_ptr<AsyncTransform> transform_;
  std::unique_ptr<FrameConverter> converter_;
  std::array<std::unique_ptr<EncoderInputSlot>, 4> slots_;
  uint64_t submitted_ = 0;  // test thread only

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::vector<TransformEvent> events_;
  std::vector<Output> outputs_;
  std::optional<MediaError> failure_;
  uint32_t credits_ = 0;
  uint32_t used_credits_ = 0;
  size_t handed_out_ = 0;
  bool ended_ = false;

  std::thread reader_;
};

// Opens the driver, or skips the test when the subject's hardware is missing.
#define VELM_OPEN_DRIVER(driver)                                         \
  do {                                                                   \
    auto opened = (driver).open();                                       \
    if ((driver).skip_reason()) GTEST_SKIP() << *(driver).skip_reason(); \
    ASSERT_TRUE(opened);                                                 \
  } while (false)

TEST_P(AsyncTransformConformance, AsksForInputOnceStreamingAndGivesNothingUnasked) {
  TransformDriver driver(GetParam());
  VELM_OPEN_DRIVER(driver);
  ASSERT_TRUE(driver.transform().begin_streaming());
  ASSERT_TRUE(driver.take_credit());
  EXPECT_EQ(driver.events().front(), TransformEvent::InputWanted);
  EXPECT_EQ(driver.outputs(), 0u);
}

TEST_P(AsyncTransformConformance, EveryFrameComesOutOnceAndTheNextInputIsAskedFor) {
  TransformDriver driver(GetParam());
  VELM_OPEN_DRIVER(driver);
  ASSERT_TRUE(driver.transform().begin_streaming());
  constexpr int kFrames = 8;
  for (int i = 0; i < kFrames; ++i) {
    auto output = driver.encode_one();
    ASSERT_TRUE(output) << "frame " << i;
    EXPECT_FALSE(output->bytes.empty()) << "frame " << i;
  }
  // Once the transform asks for the next input it holds no further output for these frames.
  ASSERT_TRUE(driver.take_credit());
  EXPECT_EQ(driver.outputs(), static_cast<size_t>(kFrames));
  EXPECT_FALSE(driver.output_failure());
}

TEST_P(AsyncTransformConformance, FirstFrameAndForcedFramesAreKeyframes) {
  TransformDriver driver(GetParam());
  VELM_OPEN_DRIVER(driver);
  ASSERT_TRUE(driver.transform().begin_streaming());
  std::vector<bool> keyframes;
  for (int i = 0; i < 7; ++i) {
    if (i == 4) driver.transform().force_keyframe();
    auto output = driver.encode_one();
    ASSERT_TRUE(output) << "frame " << i;
    keyframes.push_back(output->keyframe);
  }
  EXPECT_EQ(keyframes, (std::vector<bool>{true, false, false, false, true, false, false}));
}

TEST_P(AsyncTransformConformance, BitrateChangeKeepsTheStreamGoing) {
  TransformDriver driver(GetParam());
  VELM_OPEN_DRIVER(driver);
  ASSERT_TRUE(driver.transform().begin_streaming());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(driver.encode_one()) << "frame " << i;
  driver.transform().set_bitrate(kSettings.bitrate / 4);
  for (int i = 3; i < 6; ++i) {
    auto output = driver.encode_one();
    ASSERT_TRUE(output) << "frame " << i;
    EXPECT_FALSE(output->bytes.empty());
  }
  driver.transform().set_bitrate(kSettings.bitrate * 2);
  ASSERT_TRUE(driver.encode_one());
  EXPECT_FALSE(driver.output_failure());
}

TEST_P(AsyncTransformConformance, ShutdownWakesAWaitingReaderForGood) {
  TransformDriver driver(GetParam());
  VELM_OPEN_DRIVER(driver);
  ASSERT_TRUE(driver.transform().begin_streaming());
  ASSERT_TRUE(driver.encode_one());
  ASSERT_TRUE(driver.take_credit());
  // The reader has nothing more to wait for but the shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  driver.transform().shutdown();
  ASSERT_TRUE(driver.wait_ended());
  EXPECT_EQ(driver.transform().wait_event(), TransformEvent::Ended);
  driver.transform().shutdown();
  EXPECT_EQ(driver.transform().wait_event(), TransformEvent::Ended);
  EXPECT_FALSE(driver.submit()) << "input after shutdown";
}

TEST_P(AsyncTransformConformance, ShutdownBeforeStreamingWakesAWaitingReader) {
  // An encoder whose creation fails after its output thread started relies on this.
  TransformDriver driver(GetParam());
  VELM_OPEN_DRIVER(driver);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  driver.transform().shutdown();
  ASSERT_TRUE(driver.wait_ended());
  EXPECT_EQ(driver.outputs(), 0u);
}

TEST_P(AsyncTransformConformance, ShutdownWithAFrameInsideEndsTheReader) {
  TransformDriver driver(GetParam());
  VELM_OPEN_DRIVER(driver);
  ASSERT_TRUE(driver.transform().begin_streaming());
  ASSERT_TRUE(driver.take_credit());
  ASSERT_TRUE(driver.submit());
  driver.transform().shutdown();
  ASSERT_TRUE(driver.wait_ended());
  EXPECT_LE(driver.outputs(), 1u);
}

}  // namespace
}  // namespace velm::media::testing
