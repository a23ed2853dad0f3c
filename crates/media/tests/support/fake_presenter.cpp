#include "support/fake_presenter.hpp"

#include <algorithm>
#include <utility>

#include "support/fake_decoder.hpp"

namespace velm::media::testing {

void FakePresenterState::set_initial_size(uint32_t width, uint32_t height) {
  std::lock_guard lock(mutex_);
  initial_width_ = width;
  initial_height_ = height;
}

void FakePresenterState::fail_next_resize(MediaError error) {
  std::lock_guard lock(mutex_);
  resize_failure_ = std::move(error);
}

void FakePresenterState::fail_next_present(MediaError error) {
  std::lock_guard lock(mutex_);
  present_failure_ = std::move(error);
}

std::vector<PresentedPicture> FakePresenterState::presented() const {
  std::lock_guard lock(mutex_);
  return presented_;
}

size_t FakePresenterState::presented_count() const {
  std::lock_guard lock(mutex_);
  return presented_.size();
}

std::vector<std::pair<uint32_t, uint32_t>> FakePresenterState::resizes() const {
  std::lock_guard lock(mutex_);
  return resizes_;
}

bool FakePresenterState::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

bool FakePresenterState::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

std::pair<uint32_t, uint32_t> FakePresenterState::initial_size() const {
  std::lock_guard lock(mutex_);
  return {initial_width_, initial_height_};
}

std::optional<MediaError> FakePresenterState::take_resize_failure() {
  std::lock_guard lock(mutex_);
  return std::exchange(resize_failure_, std::nullopt);
}

std::optional<MediaError> FakePresenterState::take_present_failure() {
  std::lock_guard lock(mutex_);
  return std::exchange(present_failure_, std::nullopt);
}

void FakePresenterState::note_created() {
  std::lock_guard lock(mutex_);
  created_ = true;
}

void FakePresenterState::note_resize(uint32_t width, uint32_t height) {
  std::lock_guard lock(mutex_);
  resizes_.emplace_back(width, height);
}

void FakePresenterState::note_present(PresentedPicture picture) {
  std::lock_guard lock(mutex_);
  presented_.push_back(picture);
}

void FakePresenterState::note_destroyed() {
  std::lock_guard lock(mutex_);
  destroyed_ = true;
}

FakePresenter::FakePresenter(std::shared_ptr<FakePresenterState> state) : state_(std::move(state)) {
  auto [width, height] = state_->initial_size();
  width_ = std::max<uint32_t>(width, 1);
  height_ = std::max<uint32_t>(height, 1);
  state_->note_created();
}

FakePresenter::~FakePresenter() { state_->note_destroyed(); }

MediaResult<void> FakePresenter::resize(uint32_t width, uint32_t height) {
  if (auto failure = state_->take_resize_failure()) return velm::unexpected(std::move(*failure));
  width = std::max<uint32_t>(width, 1);
  height = std::max<uint32_t>(height, 1);
  if (width == width_ && height == height_) return {};
  width_ = width;
  height_ = height;
  state_->note_resize(width, height);
  return {};
}

MediaResult<void> FakePresenter::present(const DecodedFrame& frame, uint32_t video_width,
                                         uint32_t video_height) {
  if (auto failure = state_->take_present_failure()) return velm::unexpected(std::move(*failure));
  rectangle_ = letterbox(video_width, video_height, width_, height_);
  PresentedPicture record;
  record.picture = frame.picture.get();
  record.frame_width = frame.width;
  record.frame_height = frame.height;
  record.video_width = video_width;
  record.video_height = video_height;
  record.rectangle = rectangle_;
  if (auto* picture = dynamic_cast<FakePicture*>(frame.picture.get())) {
    record.toy = picture->frame();
    record.intact = picture->mark_presented();
  }
  state_->note_present(record);
  return {};
}

VideoRectangle FakePresenter::video_rectangle() const { return rectangle_; }

std::function<MediaResult<std::unique_ptr<Presenter>>(const GpuDevice&, ViewerWindow&)>
fake_presenter_factory(std::shared_ptr<FakePresenterState> state,
                       std::optional<MediaError> failure) {
  return [state = std::move(state), failure = std::move(failure)](
             const GpuDevice&, ViewerWindow&) -> MediaResult<std::unique_ptr<Presenter>> {
    if (failure) return velm::unexpected(*failure);
    return std::make_unique<FakePresenter>(state);
  };
}

}  // namespace velm::media::testing
