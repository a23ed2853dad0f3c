#include "support/recording_input_sink.hpp"

namespace velm::media::testing {

void RecordingInputSink::send(std::span<const SyntheticInput> inputs) {
  std::lock_guard lock(mutex_);
  batches_.emplace_back(inputs.begin(), inputs.end());
}

VirtualScreen RecordingInputSink::virtual_screen() const {
  std::lock_guard lock(mutex_);
  return screen_;
}

void RecordingInputSink::set_virtual_screen(VirtualScreen screen) {
  std::lock_guard lock(mutex_);
  screen_ = screen;
}

std::vector<std::vector<SyntheticInput>> RecordingInputSink::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

std::vector<SyntheticInput> RecordingInputSink::records() const {
  std::lock_guard lock(mutex_);
  std::vector<SyntheticInput> all;
  for (const auto& batch : batches_) all.insert(all.end(), batch.begin(), batch.end());
  return all;
}

size_t RecordingInputSink::batch_count() const {
  std::lock_guard lock(mutex_);
  return batches_.size();
}

void RecordingInputSink::clear() {
  std::lock_guard lock(mutex_);
  batches_.clear();
}

}  // namespace velm::media::testing
