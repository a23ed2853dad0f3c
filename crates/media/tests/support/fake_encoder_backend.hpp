// The fake encoder backend: FakeTransform for the transform, a fake converter that copies a
// FakeCapturedImage's counter and checksum into FakeInputSlots, and failure knobs for every
// creation step.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_captured_image.hpp"
#include "support/fake_transform.hpp"
#include "velm/media/encoder_factory.hpp"

namespace velm::media::testing {

// Shared by a backend and the converters it made. Thread-safe.
class FakeConverterControl {
 public:
  void fail_next_convert(MediaError error);
  uint64_t conversions() const;

  // For FakeFrameConverter.
  std::optional<MediaError> take_failure();
  void count_conversion();

 private:
  mutable std::mutex mutex_;
  std::optional<MediaError> fail_next_;  // guarded by mutex_
  uint64_t conversions_ = 0;             // guarded by mutex_
};

// Reads the image it was made for at every convert.
class FakeFrameConverter final : public FrameConverter {
 public:
  FakeFrameConverter(const FakeCapturedImage& image, uint32_t width, uint32_t height,
                     std::shared_ptr<FakeConverterControl> control,
                     std::optional<MediaError> slot_failure);

  MediaResult<std::unique_ptr<EncoderInputSlot>> create_slot() override;
  MediaResult<void> convert(EncoderInputSlot& slot) override;

 private:
  const FakeCapturedImage& image_;
  uint32_t width_;
  uint32_t height_;
  std::shared_ptr<FakeConverterControl> control_;
  std::optional<MediaError> slot_failure_;
};

struct FakeBackendOptions {
  std::string name = "fake";
  uint32_t keyframe_resubmissions = 0;
  FakeTransformOptions transform;
  std::optional<MediaError> transform_failure;  // create_transform fails
  std::optional<MediaError> converter_failure;  // create_converter fails
  std::optional<MediaError> slot_failure;       // every create_slot fails
};

// Used by one thread at a time like every backend; the observers are thread-safe.
class FakeEncoderBackend final : public EncoderBackend {
 public:
  // The content of the probe image.
  static constexpr uint64_t kProbeCounter = 0xC0FFEE;

  explicit FakeEncoderBackend(FakeBackendOptions options = {});

  std::string name() const override;
  uint32_t keyframe_resubmissions() const override;
  MediaResult<std::shared_ptr<AsyncTransform>> create_transform(
      const GpuDevice& device, const EncoderSettings& settings) override;
  MediaResult<std::unique_ptr<FrameConverter>> create_converter(
      const GpuDevice& device, const CapturedImage& image, uint32_t capture_width,
      uint32_t capture_height, const EncoderSettings& settings) override;
  MediaResult<std::unique_ptr<CapturedImage>> create_probe_image(const GpuDevice& device,
                                                                 uint32_t width,
                                                                 uint32_t height) override;

  // Changes apply to the next creation; set them before an encoder is being created.
  FakeBackendOptions& options() { return options_; }

  // Every transform made (proofs included), oldest first; none yet: null from last_transform.
  std::vector<std::shared_ptr<FakeTransform>> transforms() const;
  std::shared_ptr<FakeTransform> last_transform() const;
  uint32_t probe_images() const;
  // The settings of the last create_transform.
  std::optional<EncoderSettings> last_settings() const;
  const std::shared_ptr<FakeConverterControl>& converter_control() const { return control_; }

 private:
  FakeBackendOptions options_;
  std::shared_ptr<FakeConverterControl> control_ = std::make_shared<FakeConverterControl>();
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeTransform>> transforms_;  // guarded by mutex_
  std::optional<EncoderSettings> last_settings_;            // guarded by mutex_
  uint32_t probe_images_ = 0;                               // guarded by mutex_
};

}  // namespace velm::media::testing
