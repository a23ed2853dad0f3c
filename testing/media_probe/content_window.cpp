#include "content_window.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>

#include "linux/x_connection.hpp"

namespace velm::media_probe {

using media::linux_platform::XConnection;

media::MediaResult<std::unique_ptr<ContentWindow>> ContentWindow::open(const std::string& display,
                                                                       int32_t x, int32_t y,
                                                                       uint32_t width,
                                                                       uint32_t height) {
  auto connection = XConnection::open(display);
  if (!connection) return velm::unexpected(std::move(connection.error()));
  Display* x_display = (*connection)->get();
  XSetWindowAttributes attributes{};
  // Placed exactly where asked and kept above the viewer window, with or without a window
  // manager.
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(x_display, DefaultScreen(x_display));
  const Window window =
      XCreateWindow(x_display, DefaultRootWindow(x_display), x, y, width, height, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(x_display, window);
  if (auto synced = (*connection)->sync("XCreateWindow"); !synced) {
    return velm::unexpected(std::move(synced.error()));
  }
  return std::unique_ptr<ContentWindow>(
      new ContentWindow(std::move(*connection), window, width, height));
}

ContentWindow::ContentWindow(std::unique_ptr<XConnection> connection, unsigned long window,
                             uint32_t width, uint32_t height)
    : connection_(std::move(connection)),
      window_(window),
      width_(width),
      height_(height),
      noise_(size_t{width} * height) {
  gc_ = XCreateGC(connection_->get(), window_, 0, nullptr);
}

ContentWindow::~ContentWindow() {
  Display* display = connection_->get();
  XFreeGC(display, static_cast<GC>(gc_));
  XDestroyWindow(display, window_);
  XSync(display, False);
}

void ContentWindow::move_bar() {
  Display* display = connection_->get();
  GC gc = static_cast<GC>(gc_);
  ++frame_;
  XSetForeground(display, gc, 0x202020);
  XFillRectangle(display, window_, gc, 0, 0, width_, height_);
  XSetForeground(display, gc, static_cast<unsigned long>((frame_ * 0x10305) & 0xFFFFFF));
  const uint32_t bar = std::max<uint32_t>(width_ / 8, 1);
  XFillRectangle(display, window_, gc, static_cast<int>((frame_ * 7) % width_), 0, bar, height_);
  XSync(display, False);
}

void ContentWindow::fill_noise() {
  for (uint32_t& pixel : noise_) {
    // xorshift64: cheap, and incompressible enough to push any encoder to its rate limit.
    noise_state_ ^= noise_state_ << 13;
    noise_state_ ^= noise_state_ >> 7;
    noise_state_ ^= noise_state_ << 17;
    pixel = static_cast<uint32_t>(noise_state_) & 0xFFFFFF;
  }
  Display* display = connection_->get();
  XImage image{};
  image.width = static_cast<int>(width_);
  image.height = static_cast<int>(height_);
  image.format = ZPixmap;
  image.data = reinterpret_cast<char*>(noise_.data());
  image.byte_order = LSBFirst;
  image.bitmap_unit = 32;
  image.bitmap_bit_order = LSBFirst;
  image.bitmap_pad = 32;
  image.depth = DefaultDepth(display, DefaultScreen(display));
  image.bytes_per_line = static_cast<int>(width_ * 4);
  image.bits_per_pixel = 32;
  image.red_mask = 0xFF0000;
  image.green_mask = 0x00FF00;
  image.blue_mask = 0x0000FF;
  if (XInitImage(&image) == 0) return;
  XPutImage(display, window_, static_cast<GC>(gc_), &image, 0, 0, 0, 0, width_, height_);
  XSync(display, False);
}

}  // namespace velm::media_probe
