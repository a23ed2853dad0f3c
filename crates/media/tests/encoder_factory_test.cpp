#include "velm/media/encoder_factory.hpp"

#include <gtest/gtest.h>

#include "support/fake_captured_image.hpp"
#include "support/fake_encoder_backend.hpp"
#include "support/media_log_capture.hpp"
#include "velm/media/encoder/h264_encoder.hpp"

namespace velm::media {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackendOptions;
using testing::FakeEncoderBackend;

constexpr auto kProofTimeout = 300ms;

FakeBackendOptions failing_to_create(std::string name) {
  FakeBackendOptions options;
  options.name = std::move(name);
  options.transform_failure = unavailable("render node");
  return options;
}

FakeBackendOptions never_giving_output(std::string name) {
  FakeBackendOptions options;
  options.name = std::move(name);
  options.transform.swallow_first = 1'000;
  return options;
}

FakeBackendOptions working(std::string name) {
  FakeBackendOptions options;
  options.name = std::move(name);
  return options;
}

GpuDevice device_named(std::string name, uint32_t luid_low) {
  GpuDevice device;
  device.name = std::move(name);
  device.vendor_id = GpuDevice::kVendorIntel;
  device.luid = {luid_low, 0};
  return device;
}

// A factory over fake backends that keeps a view of each.
struct Backends {
  explicit Backends(std::vector<FakeBackendOptions> options) {
    std::vector<std::unique_ptr<EncoderBackend>> owned;
    for (auto& o : options) {
      auto backend = std::make_unique<FakeEncoderBackend>(std::move(o));
      fakes.push_back(backend.get());
      owned.push_back(std::move(backend));
    }
    factory.emplace(std::move(owned), kProofTimeout);
  }
  std::vector<FakeEncoderBackend*> fakes;
  std::optional<EncoderFactory> factory;
};

TEST(EncoderFactory, ChoosesTheFirstProvenBackendAndSaysWhyEarlierOnesWereSkipped) {
  testing::MediaLogCapture log("velm_media::windows::mf");
  Backends backends({failing_to_create("vaapi"), never_giving_output("nvenc"), working("x264"),
                     working("spare")});
  const GpuDevice gpu = device_named("Test GPU", 7);
  auto chosen = backends.factory->choose_backend(gpu);
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(*chosen, backends.fakes[2]);
  EXPECT_EQ(backends.fakes[3]->probe_images(), 0u) << "a backend after the chosen one was tried";
  EXPECT_EQ(log.text(),
            "info encoder backend chosen backend=x264 device=Test GPU skipped=vaapi: not "
            "available: render node; nvenc: proving the encoder: no output within 300 ms\n");

  // Every proof leaves its transform shut down.
  for (const auto* fake : backends.fakes) {
    for (const auto& transform : fake->transforms()) EXPECT_TRUE(transform->is_shut_down());
  }

  // The same device again: remembered, not proven or logged again.
  auto again = backends.factory->choose_backend(gpu);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, backends.fakes[2]);
  EXPECT_EQ(backends.fakes[2]->probe_images(), 1u);
  EXPECT_EQ(backends.fakes[1]->probe_images(), 1u);

  // Another adapter is proven on its own.
  ASSERT_TRUE(backends.factory->choose_backend(device_named("Test GPU", 8)));
  EXPECT_EQ(backends.fakes[2]->probe_images(), 2u);
  EXPECT_EQ(backends.fakes[1]->probe_images(), 2u);
}

TEST(EncoderFactory, WithoutAProvenBackendNamesEveryReason) {
  struct Case {
    const char* name;
    std::vector<FakeBackendOptions> backends;
    std::string expected;
  };
  Case cases[] = {
      {"none proven",
       {failing_to_create("vaapi"), never_giving_output("x264")},
       "not available: H.264 encoder on Test GPU (vaapi: not available: render node; x264: "
       "proving the encoder: no output within 300 ms)"},
      {"no backends", {}, "not available: H.264 encoder on Test GPU (no backend)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MediaLogCapture log("velm_media::windows::mf");
    Backends backends(std::move(c.backends));
    auto chosen = backends.factory->choose_backend(device_named("Test GPU", 1));
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().message(), c.expected);
    EXPECT_FALSE(log.contains("encoder backend chosen"));
  }
}

TEST(EncoderFactory, TheProofNeedsAKeyframeOutOfItsFrame) {
  // Nor is a transform that cannot start, asks for no input or converts nothing.
  struct Case {
    const char* name;
    void (*configure)(FakeBackendOptions&);
    std::string expected;
  };
  const Case cases[] = {
      {"streaming fails",
       [](FakeBackendOptions& o) {
         o.transform.begin_streaming_failure = platform_failure("starting the encoder", "busy");
       },
       "starting the encoder: busy"},
      {"no input requested", [](FakeBackendOptions& o) { o.transform.input_requests_at_start = 0; },
       "proving the encoder: no output within 300 ms"},
      {"keyframe not flagged", [](FakeBackendOptions& o) { o.transform.flag_keyframes = false; },
       "proving the encoder: the first output is not a keyframe"},
      {"converter fails",
       [](FakeBackendOptions& o) {
         o.converter_failure = platform_failure("creating the video processor", "no support");
       },
       "creating the video processor: no support"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackendOptions options;
    c.configure(options);
    FakeEncoderBackend backend(options);
    auto proven = prove_encoder_backend(backend, GpuDevice{}, kProofTimeout);
    ASSERT_FALSE(proven);
    EXPECT_EQ(proven.error().message(), c.expected);
    for (const auto& transform : backend.transforms()) EXPECT_TRUE(transform->is_shut_down());
  }
  FakeEncoderBackend good;
  EXPECT_TRUE(prove_encoder_backend(good, GpuDevice{}, kProofTimeout));
  ASSERT_EQ(good.transforms().size(), 1u);
  EXPECT_EQ(good.transforms()[0]->keyframe_requests(), 1u);
}

TEST(EncoderFactory, AnEncoderFromTheFactoryRunsOnTheChosenBackend) {
  FakeBackendOptions soft = working("x264");
  soft.keyframe_resubmissions = 3;
  Backends backends({failing_to_create("vaapi"), soft});
  testing::FakeCapturedImage image(1920, 1080, 5);
  auto encoder = create_h264_encoder(*backends.factory, device_named("Test GPU", 1), image, 1920,
                                     1080, EncoderSettings{1920, 1080, 60, 16'000'000});
  ASSERT_TRUE(encoder) << encoder.error().message();
  EXPECT_EQ(encoder->keyframe_resubmissions(), 3u);
  EXPECT_EQ(backends.fakes[1]->last_settings(), (EncoderSettings{1920, 1080, 60, 16'000'000}));
  auto frames = take_encoder_output(*encoder);
  ASSERT_TRUE(frames);
  EXPECT_FALSE(take_encoder_output(*encoder)) << "the output was taken twice";
  ASSERT_EQ(submit_encoder_frame(*encoder, 77, 5s), true);
  auto frame = frames->receive_for(5s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->capture_us, 77u);
  auto signals = encoder->signals();
  encoder = velm::unexpected(unavailable("dropped"));
  EXPECT_TRUE(signals->wait_output_end(5s));
}

}  // namespace
}  // namespace velm::media
