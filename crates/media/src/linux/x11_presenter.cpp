#include "linux/x11_presenter.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <utility>

#include "linux/av_picture.hpp"
#include "linux/bgrx_bars.hpp"

namespace velm::media::linux_platform {

struct X11Presenter::Gc {
  Display* display = nullptr;
  GC gc = nullptr;
  ~Gc() {
    if (gc != nullptr) XFreeGC(display, gc);
  }
};

MediaResult<std::unique_ptr<X11Presenter>> make_x11_presenter(ViewerWindow& window) {
  auto* x_window = dynamic_cast<X11ViewerWindow*>(&window);
  if (x_window == nullptr) return velm::unexpected(unavailable("an X11 viewer window"));
  XConnection& connection = x_window->connection();
  Display* display = connection.get();

  // The client size as the server has it now; unreadable counts as 0 x 0.
  XWindowAttributes attributes{};
  uint32_t width = 0, height = 0;
  if (XGetWindowAttributes(display, x_window->window(), &attributes)) {
    width = static_cast<uint32_t>(attributes.width);
    height = static_cast<uint32_t>(attributes.height);
  }
  (void)connection.take_error();

  MediaResult<std::unique_ptr<XShmImage>> image = XShmImage::create(connection, width, height);
  if (!image) {
    return velm::unexpected(platform_failure("creating the presenter", image.error().message()));
  }
  auto gc = std::make_unique<X11Presenter::Gc>();
  gc->display = display;
  XGCValues values{};
  values.graphics_exposures = False;
  gc->gc = XCreateGC(display, x_window->window(), GCGraphicsExposures, &values);
  if (MediaResult<void> made = connection.sync("XCreateGC"); !made) {
    return velm::unexpected(platform_failure("creating the presenter", made.error().message()));
  }
  std::unique_ptr<X11Presenter> presenter(
      new X11Presenter(*x_window, std::move(*image), std::move(gc)));
  x_window->set_repaint([raw = presenter.get()] { raw->repaint(); });
  return presenter;
}

X11Presenter::X11Presenter(X11ViewerWindow& window, std::unique_ptr<XShmImage> image,
                           std::unique_ptr<Gc> gc)
    : window_(window), image_(std::move(image)), gc_(std::move(gc)) {}

X11Presenter::~X11Presenter() {
  window_.set_repaint(nullptr);
  image_.reset();
  gc_.reset();
  XSync(window_.connection().get(), False);
  (void)window_.connection().take_error();
}

MediaResult<void> X11Presenter::resize(uint32_t width, uint32_t height) {
  width = std::max<uint32_t>(width, 1);
  height = std::max<uint32_t>(height, 1);
  if (width == image_->width() && height == image_->height()) return {};
  MediaResult<std::unique_ptr<XShmImage>> image =
      XShmImage::create(window_.connection(), width, height);
  if (!image) {
    return velm::unexpected(platform_failure("resizing the presenter", image.error().message()));
  }
  // The old segment goes after the server has read it: the detach queues behind the put.
  image_ = std::move(*image);
  bars_around_.reset();
  put_pending_ = false;
  shows_picture_ = false;
  return {};
}

MediaResult<void> X11Presenter::present(const DecodedFrame& frame, uint32_t video_width,
                                        uint32_t video_height) {
  const auto* picture = dynamic_cast<const AvPicture*>(frame.picture.get());
  if (picture == nullptr) {
    return velm::unexpected(unavailable("a decoded picture of this platform"));
  }
  XConnection& connection = window_.connection();
  // The server may still be reading the last picture out of the image; one round trip makes
  // sure it is done before the image is written again (by now it nearly always is).
  if (put_pending_) {
    put_pending_ = false;
    if (MediaResult<void> put = connection.sync("XShmPutImage"); !put) {
      return velm::unexpected(platform_failure("presenting a frame", put.error().message()));
    }
  }

  const VideoRectangle rect =
      letterbox(video_width, video_height, image_->width(), image_->height());
  rectangle_ = rect;
  shows_picture_ = false;
  if (bars_around_ != rect) {
    fill_bars(image_->pixels(), image_->stride(), image_->width(), image_->height(), rect,
              kBarColour);
    bars_around_ = rect;
  }
  const BgrxTarget target{image_->pixels(), image_->stride(), image_->width(), image_->height()};
  if (MediaResult<void> scaled =
          scaler_.scale(picture->frame(), video_width, video_height, target, rect);
      !scaled) {
    return velm::unexpected(platform_failure("converting a frame", scaled.error().message()));
  }

  shows_picture_ = true;
  put_image();
  return {};
}

void X11Presenter::repaint() {
  if (shows_picture_) put_image();
}

void X11Presenter::put_image() {
  Display* display = window_.connection().get();
  XShmPutImage(display, window_.window(), gc_->gc, image_->get(), 0, 0, 0, 0, image_->width(),
               image_->height(), False);
  XFlush(display);
  put_pending_ = true;
}

}  // namespace velm::media::linux_platform
