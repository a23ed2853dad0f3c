#include "support/fake_desktop.hpp"

#include <utility>

#include "support/fake_captured_image.hpp"

namespace velm::media::testing {
namespace {

// An idle acquire waits this long (real time) for new steps.
constexpr std::chrono::milliseconds kIdleWait{1};

class FakeDuplication final : public DesktopDuplication {
 public:
  FakeDuplication(std::shared_ptr<FakeDesktop> desktop, GpuDevice device, uint32_t width,
                  uint32_t height)
      : desktop_(std::move(desktop)),
        device_(std::move(device)),
        width_(width),
        height_(height),
        image_(width, height, desktop_->image_number()) {}
  ~FakeDuplication() override { desktop_->duplication_dropped(); }

  MediaResult<std::optional<DesktopFrame>> acquire(uint32_t timeout_ms) override {
    FakeDesktop::Acquired acquired = desktop_->acquire(timeout_ms);
    if (acquired.image_number) image_.show(*acquired.image_number);
    return std::move(acquired.outcome);
  }
  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }
  const GpuDevice& device() const override { return device_; }
  const CapturedImage& image() const override { return image_; }

 private:
  std::shared_ptr<FakeDesktop> desktop_;
  GpuDevice device_;
  uint32_t width_;
  uint32_t height_;
  FakeCapturedImage image_;
};

}  // namespace

FakeDesktop::FakeDesktop(std::shared_ptr<ManualMediaClock> clock) : clock_(std::move(clock)) {
  displays_.push_back(fake_display("\\\\.\\DISPLAY1", 0, 0, 1920, 1080));
  displays_.front().primary = true;
}

void FakeDesktop::set_displays(std::vector<CaptureDisplay> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
  for (size_t i = 0; i < displays_.size(); ++i) displays_[i].id = static_cast<uint32_t>(i);
}

void FakeDesktop::fail_enumeration(std::optional<MediaError> failure) {
  std::lock_guard lock(mutex_);
  enumeration_failure_ = std::move(failure);
}

void FakeDesktop::set_vendor(uint32_t vendor_id) {
  std::lock_guard lock(mutex_);
  vendor_id_ = vendor_id;
}

void FakeDesktop::set_capture_size(uint32_t width, uint32_t height) {
  std::lock_guard lock(mutex_);
  capture_size_ = std::make_pair(width, height);
}

void FakeDesktop::fail_duplication_starts(uint32_t count) {
  std::lock_guard lock(mutex_);
  starts_to_fail_ = count;
}

void FakeDesktop::add_steps(std::vector<DesktopStep> steps) {
  {
    std::lock_guard lock(mutex_);
    for (auto& step : steps) steps_.push_back(std::move(step));
    idle_acquires_ = 0;
  }
  changed_.notify_all();
}

bool FakeDesktop::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return steps_.empty() && idle_acquires_ >= 2; });
}

uint32_t FakeDesktop::enumerations() const {
  std::lock_guard lock(mutex_);
  return enumerations_;
}
uint32_t FakeDesktop::duplication_starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}
uint32_t FakeDesktop::failed_starts() const {
  std::lock_guard lock(mutex_);
  return failed_starts_;
}
uint32_t FakeDesktop::live_duplications() const {
  std::lock_guard lock(mutex_);
  return live_;
}
uint64_t FakeDesktop::acquires() const {
  std::lock_guard lock(mutex_);
  return acquires_;
}
uint64_t FakeDesktop::image_number() const {
  std::lock_guard lock(mutex_);
  return image_number_;
}
std::vector<uint64_t> FakeDesktop::start_times_us() const {
  std::lock_guard lock(mutex_);
  return start_times_;
}

MediaResult<std::vector<CaptureDisplay>> FakeDesktop::enumerate() {
  std::lock_guard lock(mutex_);
  ++enumerations_;
  if (enumeration_failure_) return velm::unexpected(*enumeration_failure_);
  return displays_;
}

MediaResult<GpuDevice> FakeDesktop::make_device(const CaptureDisplay&) {
  std::lock_guard lock(mutex_);
  GpuDevice device;
  device.name = "fake adapter";
  device.vendor_id = vendor_id_;
  return device;
}

MediaResult<std::pair<uint32_t, uint32_t>> FakeDesktop::start(const CaptureDisplay& display) {
  std::lock_guard lock(mutex_);
  start_times_.push_back(clock_->now_us());
  if (starts_to_fail_ > 0) {
    --starts_to_fail_;
    ++failed_starts_;
    return velm::unexpected(unavailable("desktop duplication (secure desktop)"));
  }
  ++starts_;
  ++live_;
  return capture_size_.value_or(std::make_pair(display.width, display.height));
}

void FakeDesktop::duplication_dropped() {
  std::lock_guard lock(mutex_);
  --live_;
}

FakeDesktop::Acquired FakeDesktop::acquire(uint32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  ++acquires_;
  if (steps_.empty()) {
    ++idle_acquires_;
    changed_.notify_all();
    changed_.wait_for(lock, kIdleWait, [&] { return !steps_.empty(); });
    if (steps_.empty()) return {std::optional<DesktopFrame>(), std::nullopt};
  }
  const auto timed_out = [&] {
    clock_->advance(std::chrono::milliseconds(timeout_ms));
    return Acquired{std::optional<DesktopFrame>(), std::nullopt};
  };
  DesktopStep& step = steps_.front();
  if (auto* timeouts = std::get_if<TimeoutStep>(&step)) {
    if (timeouts->count <= 1) {
      steps_.pop_front();
    } else {
      --timeouts->count;
    }
    return timed_out();
  }
  if (auto* frame = std::get_if<FrameStep>(&step)) {
    DesktopFrame desktop_frame;
    desktop_frame.image_changed = frame->image_changed;
    desktop_frame.capture_us = clock_->now_us();
    desktop_frame.pointer = std::move(frame->pointer);
    std::optional<uint64_t> shown;
    if (frame->image_changed) shown = ++image_number_;
    steps_.pop_front();
    return {std::optional<DesktopFrame>(std::move(desktop_frame)), shown};
  }
  if (auto* failure = std::get_if<FailureStep>(&step)) {
    MediaError error = std::move(failure->error);
    steps_.pop_front();
    return {velm::unexpected(std::move(error)), std::nullopt};
  }
  auto action = std::move(std::get<ActionStep>(step).action);
  steps_.pop_front();
  lock.unlock();
  if (action) action();
  return timed_out();
}

MediaResult<std::vector<CaptureDisplay>> FakeDisplaySource::enumerate_displays() {
  return desktop_->enumerate();
}

MediaResult<GpuDevice> FakeDisplaySource::create_device(const CaptureDisplay& display) {
  return desktop_->make_device(display);
}

MediaResult<std::unique_ptr<DesktopDuplication>> FakeDisplaySource::start_duplication(
    const CaptureDisplay& display, GpuDevice device) {
  auto started = desktop_->start(display);
  if (!started) return velm::unexpected(std::move(started.error()));
  return std::unique_ptr<DesktopDuplication>(std::make_unique<FakeDuplication>(
      desktop_, std::move(device), started->first, started->second));
}

CaptureDisplay fake_display(std::string name, int32_t x, int32_t y, uint32_t width,
                            uint32_t height) {
  CaptureDisplay display;
  display.name = std::move(name);
  display.x = x;
  display.y = y;
  display.width = width;
  display.height = height;
  display.primary = x == 0 && y == 0;
  return display;
}

}  // namespace velm::media::testing
