// A scripted desktop for the host media thread: FakeDisplaySource enumerates its displays,
// makes devices and starts FakeDuplications, which play one shared script of captures
// (time-outs, frames with a running image number, pointer updates and shapes, errors and
// SourceLost). Time-outs advance the desktop's ManualMediaClock by the wait asked for, so a
// host runs in virtual time; with the script used up, acquires idle (a short real wait, no
// virtual time) until the test adds steps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "support/manual_media_clock.hpp"
#include "velm/media/desktop_duplication.hpp"
#include "velm/media/display_source.hpp"

namespace velm::media::testing {

// `count` acquires in a row that find nothing new.
struct TimeoutStep {
  uint32_t count = 1;
};
// One acquire that succeeds. With `image_changed` the desktop's image number goes up by one
// and the duplication's image shows it.
struct FrameStep {
  bool image_changed = true;
  std::optional<PointerUpdate> pointer;
};
// One acquire that fails (SourceLost included).
struct FailureStep {
  MediaError error;
};
// Runs `action` inside the acquire (on the capturing thread), then times out like a
// TimeoutStep of one.
struct ActionStep {
  std::function<void()> action;
};
using DesktopStep = std::variant<TimeoutStep, FrameStep, FailureStep, ActionStep>;

// Every member is thread-safe: the host media thread captures while the test scripts.
class FakeDesktop {
 public:
  explicit FakeDesktop(std::shared_ptr<ManualMediaClock> clock);

  const std::shared_ptr<ManualMediaClock>& clock() const { return clock_; }

  // The displays enumerate_displays reports (ids are renumbered from 0 in order); an error
  // instead when `failure` is set.
  void set_displays(std::vector<CaptureDisplay> displays);
  void fail_enumeration(std::optional<MediaError> failure);
  // The vendor of every device made from now on.
  void set_vendor(uint32_t vendor_id);
  // The capture size of duplications started from now on; the display's own size when unset.
  void set_capture_size(uint32_t width, uint32_t height);
  // The next `count` duplication starts fail with an Unavailable error.
  void fail_duplication_starts(uint32_t count);

  void add_steps(std::vector<DesktopStep> steps);
  // Waits (real time, at most `limit`) until every step has been played and the capturing
  // thread has come back for more twice, so what the last step caused has been acted on.
  bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // What happened so far.
  uint32_t enumerations() const;
  uint32_t duplication_starts() const;           // successful starts
  uint32_t failed_starts() const;                // starts refused by fail_duplication_starts
  uint32_t live_duplications() const;            // started and not yet dropped
  uint64_t acquires() const;                     // every acquire call, idle ones included
  uint64_t image_number() const;                 // of the newest image (0 before the first)
  std::vector<uint64_t> start_times_us() const;  // clock time of every start attempt

  // For FakeDisplaySource and FakeDuplication.
  MediaResult<std::vector<CaptureDisplay>> enumerate();
  MediaResult<GpuDevice> make_device(const CaptureDisplay& display);
  // Whether a start succeeds, and the capture size when it does.
  MediaResult<std::pair<uint32_t, uint32_t>> start(const CaptureDisplay& display);
  void duplication_dropped();
  // One acquire: the image number to show (when the image changed) and the outcome.
  struct Acquired {
    MediaResult<std::optional<DesktopFrame>> outcome;
    std::optional<uint64_t> image_number;
  };
  Acquired acquire(uint32_t timeout_ms);

 private:
  std::shared_ptr<ManualMediaClock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CaptureDisplay> displays_;                       // guarded by mutex_
  std::optional<MediaError> enumeration_failure_;              // guarded by mutex_
  uint32_t vendor_id_ = GpuDevice::kVendorNvidia;              // guarded by mutex_
  std::optional<std::pair<uint32_t, uint32_t>> capture_size_;  // guarded by mutex_
  uint32_t starts_to_fail_ = 0;                                // guarded by mutex_
  std::deque<DesktopStep> steps_;                              // guarded by mutex_
  uint32_t idle_acquires_ = 0;         // guarded by mutex_; since the script emptied
  uint32_t enumerations_ = 0;          // guarded by mutex_
  uint32_t starts_ = 0;                // guarded by mutex_
  uint32_t failed_starts_ = 0;         // guarded by mutex_
  uint32_t live_ = 0;                  // guarded by mutex_
  uint64_t acquires_ = 0;              // guarded by mutex_
  uint64_t image_number_ = 0;          // guarded by mutex_
  std::vector<uint64_t> start_times_;  // guarded by mutex_
};

// The displays of a FakeDesktop.
class FakeDisplaySource final : public DisplaySource {
 public:
  explicit FakeDisplaySource(std::shared_ptr<FakeDesktop> desktop) : desktop_(std::move(desktop)) {}

  MediaResult<std::vector<CaptureDisplay>> enumerate_displays() override;
  MediaResult<GpuDevice> create_device(const CaptureDisplay& display) override;
  MediaResult<std::unique_ptr<DesktopDuplication>> start_duplication(const CaptureDisplay& display,
                                                                     GpuDevice device) override;

 private:
  std::shared_ptr<FakeDesktop> desktop_;
};

// A display for set_displays.
CaptureDisplay fake_display(std::string name, int32_t x, int32_t y, uint32_t width,
                            uint32_t height);

}  // namespace velm::media::testing
