// A Presenter that records every picture it shows, placing it with the real letterbox, and
// tells a FakeDecoder's picture that it was shown (the decoder's reuse check). The
// state outlives the presenter (the viewer drops its presenter when it ends), so a test keeps
// the state and hands the presenter to the code under test.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "support/toy_codec.hpp"
#include "velm/media/display_source.hpp"
#include "velm/media/h264_decoder.hpp"
#include "velm/media/letterbox.hpp"
#include "velm/media/media_error.hpp"
#include "velm/media/presenter.hpp"
#include "velm/media/viewer_window.hpp"

namespace velm::media::testing {

// One successful present.
struct PresentedPicture {
  const DecodedPicture* picture = nullptr;  // identity only; the frame is gone afterwards
  uint32_t frame_width = 0;
  uint32_t frame_height = 0;
  uint32_t video_width = 0;
  uint32_t video_height = 0;
  VideoRectangle rectangle;
  std::optional<ToyFrame> toy;  // the toy frame of a FakeDecoder's picture
  // False when a FakeDecoder's picture had its buffer written into before this present.
  bool intact = true;
};

// Shared between the test thread and the viewer thread; every member is thread-safe.
class FakePresenterState {
 public:
  // The client size a new presenter starts with (the real one reads the window's).
  void set_initial_size(uint32_t width, uint32_t height);
  // The next resize or present fails with `error` and changes nothing.
  void fail_next_resize(MediaError error);
  void fail_next_present(MediaError error);

  std::vector<PresentedPicture> presented() const;
  size_t presented_count() const;
  // Client size after every resize that succeeded (0 raised to 1), oldest first.
  std::vector<std::pair<uint32_t, uint32_t>> resizes() const;
  bool created() const;
  bool destroyed() const;

  // For FakePresenter.
  std::pair<uint32_t, uint32_t> initial_size() const;
  std::optional<MediaError> take_resize_failure();
  std::optional<MediaError> take_present_failure();
  void note_created();
  void note_resize(uint32_t width, uint32_t height);
  void note_present(PresentedPicture picture);
  void note_destroyed();

 private:
  mutable std::mutex mutex_;
  uint32_t initial_width_ = 1600;                       // guarded by mutex_
  uint32_t initial_height_ = 960;                       // guarded by mutex_
  std::optional<MediaError> resize_failure_;            // guarded by mutex_
  std::optional<MediaError> present_failure_;           // guarded by mutex_
  std::vector<PresentedPicture> presented_;             // guarded by mutex_
  std::vector<std::pair<uint32_t, uint32_t>> resizes_;  // guarded by mutex_
  bool created_ = false;                                // guarded by mutex_
  bool destroyed_ = false;                              // guarded by mutex_
};

class FakePresenter final : public Presenter {
 public:
  explicit FakePresenter(std::shared_ptr<FakePresenterState> state);
  ~FakePresenter() override;

  MediaResult<void> resize(uint32_t width, uint32_t height) override;
  MediaResult<void> present(const DecodedFrame& frame, uint32_t video_width,
                            uint32_t video_height) override;
  VideoRectangle video_rectangle() const override;

 private:
  std::shared_ptr<FakePresenterState> state_;
  uint32_t width_;
  uint32_t height_;
  VideoRectangle rectangle_;
};

// A presenter factory over `state`; with `failure` set every call fails with it instead.
std::function<MediaResult<std::unique_ptr<Presenter>>(const GpuDevice&, ViewerWindow&)>
fake_presenter_factory(std::shared_ptr<FakePresenterState> state,
                       std::optional<MediaError> failure = std::nullopt);

}  // namespace velm::media::testing
