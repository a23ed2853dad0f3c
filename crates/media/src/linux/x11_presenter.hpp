// The presenter on X: each decoded picture is scaled by libswscale into an XShm image of the
// window's client size at its letterbox rectangle, the bars around it in the background
// colour, and put into the window without waiting for a frame boundary. Used by the viewer
// thread, on the window's own connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "linux/picture_scaler.hpp"
#include "linux/x11_viewer_window.hpp"
#include "linux/xshm_image.hpp"
#include "velm/media/presenter.hpp"

namespace velm::media::linux_platform {

class X11Presenter;

// A presenter for `window`, which must be the platform's X11 window and outlive the presenter.
// Errors: `Unavailable` "an X11 viewer window"; "creating the presenter: ..." with the XShm
// image's error.
MediaResult<std::unique_ptr<X11Presenter>> make_x11_presenter(ViewerWindow& window);

class X11Presenter final : public Presenter {
 public:
  ~X11Presenter() override;

  // Reallocates the image (0 counts as 1); the same size keeps everything. On failure
  // ("resizing the presenter: ...") the old image and size stay.
  MediaResult<void> resize(uint32_t width, uint32_t height) override;
  // Errors: `Unavailable` "a decoded picture of this platform" for a picture of another
  // decoder; "converting a frame: ..."; "presenting a frame: ..." when the previous put
  // failed on the server.
  MediaResult<void> present(const DecodedFrame& frame, uint32_t video_width,
                            uint32_t video_height) override;
  VideoRectangle video_rectangle() const override { return rectangle_; }

  // Puts the last picture again (nothing before the first present); the window calls it when
  // the server has cleared part of it.
  void repaint();

  // The client size the image has.
  uint32_t width() const { return image_->width(); }
  uint32_t height() const { return image_->height(); }
  // For tests: the image in use and the scaler's cached contexts.
  const XShmImage* image() const { return image_.get(); }
  size_t cached_scalers() const { return scaler_.cached(); }

 private:
  struct Gc;
  X11Presenter(X11ViewerWindow& window, std::unique_ptr<XShmImage> image, std::unique_ptr<Gc> gc);
  friend MediaResult<std::unique_ptr<X11Presenter>> make_x11_presenter(ViewerWindow&);
  void put_image();

  X11ViewerWindow& window_;
  std::unique_ptr<XShmImage> image_;
  std::unique_ptr<Gc> gc_;
  PictureScaler scaler_;
  // Where the bars were last painted in the current image; none for a fresh image.
  std::optional<VideoRectangle> bars_around_;
  // A put was sent and not yet waited for: the server may still read the image.
  bool put_pending_ = false;
  // The image holds a whole picture with its bars.
  bool shows_picture_ = false;
  VideoRectangle rectangle_;
};

}  // namespace velm::media::linux_platform
