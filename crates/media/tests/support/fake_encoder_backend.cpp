#include "support/fake_encoder_backend.hpp"

#include <utility>

namespace velm::media::testing {

void FakeConverterControl::fail_next_convert(MediaError error) {
  std::lock_guard lock(mutex_);
  fail_next_ = std::move(error);
}

uint64_t FakeConverterControl::conversions() const {
  std::lock_guard lock(mutex_);
  return conversions_;
}

std::optional<MediaError> FakeConverterControl::take_failure() {
  std::lock_guard lock(mutex_);
  return std::exchange(fail_next_, std::nullopt);
}

void FakeConverterControl::count_conversion() {
  std::lock_guard lock(mutex_);
  ++conversions_;
}

FakeFrameConverter::FakeFrameConverter(const FakeCapturedImage& image, uint32_t width,
                                       uint32_t height,
                                       std::shared_ptr<FakeConverterControl> control,
                                       std::optional<MediaError> slot_failure)
    : image_(image),
      width_(width),
      height_(height),
      control_(std::move(control)),
      slot_failure_(std::move(slot_failure)) {}

MediaResult<std::unique_ptr<EncoderInputSlot>> FakeFrameConverter::create_slot() {
  if (slot_failure_) return velm::unexpected(*slot_failure_);
  return std::make_unique<FakeInputSlot>(width_, height_);
}

MediaResult<void> FakeFrameConverter::convert(EncoderInputSlot& slot) {
  if (auto failure = control_->take_failure()) return velm::unexpected(std::move(*failure));
  auto* fake = dynamic_cast<FakeInputSlot*>(&slot);
  if (fake == nullptr || fake->width != width_ || fake->height != height_) {
    return velm::unexpected(platform_failure("converting a frame", "not a slot of this converter"));
  }
  fake->frame_counter = image_.frame_counter();
  fake->checksum = fake_image_checksum(fake->frame_counter);
  fake->filled = true;
  control_->count_conversion();
  return {};
}

FakeEncoderBackend::FakeEncoderBackend(FakeBackendOptions options) : options_(std::move(options)) {}

std::string FakeEncoderBackend::name() const { return options_.name; }

uint32_t FakeEncoderBackend::keyframe_resubmissions() const {
  return options_.keyframe_resubmissions;
}

MediaResult<std::shared_ptr<AsyncTransform>> FakeEncoderBackend::create_transform(
    const GpuDevice&, const EncoderSettings& settings) {
  if (options_.transform_failure) return velm::unexpected(*options_.transform_failure);
  auto transform = std::make_shared<FakeTransform>(options_.transform);
  std::lock_guard lock(mutex_);
  transforms_.push_back(transform);
  last_settings_ = settings;
  return std::shared_ptr<AsyncTransform>(std::move(transform));
}

MediaResult<std::unique_ptr<FrameConverter>> FakeEncoderBackend::create_converter(
    const GpuDevice&, const CapturedImage& image, uint32_t, uint32_t,
    const EncoderSettings& settings) {
  if (options_.converter_failure) return velm::unexpected(*options_.converter_failure);
  const auto* fake = dynamic_cast<const FakeCapturedImage*>(&image);
  if (fake == nullptr) {
    return velm::unexpected(platform_failure("creating the video processor", "not a fake image"));
  }
  return std::unique_ptr<FrameConverter>(std::make_unique<FakeFrameConverter>(
      *fake, settings.width, settings.height, control_, options_.slot_failure));
}

MediaResult<std::unique_ptr<CapturedImage>> FakeEncoderBackend::create_probe_image(
    const GpuDevice&, uint32_t width, uint32_t height) {
  std::lock_guard lock(mutex_);
  ++probe_images_;
  return std::unique_ptr<CapturedImage>(
      std::make_unique<FakeCapturedImage>(width, height, kProbeCounter));
}

std::vector<std::shared_ptr<FakeTransform>> FakeEncoderBackend::transforms() const {
  std::lock_guard lock(mutex_);
  return transforms_;
}

std::shared_ptr<FakeTransform> FakeEncoderBackend::last_transform() const {
  std::lock_guard lock(mutex_);
  return transforms_.empty() ? nullptr : transforms_.back();
}

uint32_t FakeEncoderBackend::probe_images() const {
  std::lock_guard lock(mutex_);
  return probe_images_;
}

std::optional<EncoderSettings> FakeEncoderBackend::last_settings() const {
  std::lock_guard lock(mutex_);
  return last_settings_;
}

}  // namespace velm::media::testing
