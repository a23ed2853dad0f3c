// An InputSink that keeps every batch it is sent, with a virtual screen the test sets.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include "velm/media/input_sink.hpp"

namespace velm::media::testing {

// Thread-safe: the injector sends from a runtime worker while the test reads.
class RecordingInputSink : public InputSink {
 public:
  // A 1920 x 1080 screen at (0, 0) until set_virtual_screen.
  RecordingInputSink() = default;
  explicit RecordingInputSink(VirtualScreen screen) : screen_(screen) {}

  void send(std::span<const SyntheticInput> inputs) override;
  VirtualScreen virtual_screen() const override;

  void set_virtual_screen(VirtualScreen screen);

  // Every send so far, one entry per call, oldest first (an empty call is kept as empty).
  std::vector<std::vector<SyntheticInput>> batches() const;
  // Every record so far, in order, regardless of batching.
  std::vector<SyntheticInput> records() const;
  // Number of send calls.
  size_t batch_count() const;
  // Forgets what was sent (the screen stays).
  void clear();

 private:
  mutable std::mutex mutex_;
  VirtualScreen screen_{0, 0, 1920, 1080};            // guarded by mutex_
  std::vector<std::vector<SyntheticInput>> batches_;  // guarded by mutex_
};

}  // namespace velm::media::testing
