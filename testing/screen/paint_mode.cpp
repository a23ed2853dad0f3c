// paint: the reference picture over the whole screen, its bar code (and moving band) redrawn
// at 60 Hz, following the screen's size.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <time.h>

#include <cstring>
#include <memory>

#include "bar_code.hpp"
#include "linux/xshm_image.hpp"
#include "modes.hpp"
#include "reference_picture.hpp"
#include "screen_io.hpp"
#include "screen_layout.hpp"
#include "x_common.hpp"

namespace velm::screen {
namespace {

using media::linux_platform::XShmImage;

constexpr int64_t kFrameNs = 1'000'000'000 / 60;

nlohmann::json rect_json(const PixelRect& r) {
  return {{"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h}};
}

// The painter's window and the screen-sized picture behind it.
class Painter {
 public:
  Painter(XConnection& connection, bool moving) : connection_(connection), moving_(moving) {}
  ~Painter() {
    image_.reset();
    if (gc_ != nullptr) XFreeGC(display(), gc_);
    if (window_ != 0) XDestroyWindow(display(), window_);
    XSync(display(), False);
  }

  std::string open() {
    Display* d = display();
    const int screen = DefaultScreen(d);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixmap = None;
    attributes.event_mask = ExposureMask;
    window_ =
        XCreateWindow(d, RootWindow(d, screen), 0, 0, DisplayWidth(d, screen),
                      DisplayHeight(d, screen), 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWBackPixmap | CWEventMask, &attributes);
    XStoreName(d, window_, "velm-test-screen paint");
    gc_ = XCreateGC(d, window_, 0, nullptr);
    // The screen's size changes arrive as the root's ConfigureNotify and as RandR's event.
    XSelectInput(d, RootWindow(d, screen), StructureNotifyMask);
    XRRSelectInput(d, RootWindow(d, screen), RRScreenChangeNotifyMask);
    XMapRaised(d, window_);
    if (auto synced = connection_.sync("XCreateWindow"); !synced) return synced.error().message();
    return resize(static_cast<uint32_t>(DisplayWidth(d, screen)),
                  static_cast<uint32_t>(DisplayHeight(d, screen)), "ready");
  }

  // Handles queued events; an error text when the new size cannot be painted.
  std::string handle_events() {
    Display* d = display();
    int rr_event = 0, rr_error = 0;
    const bool has_rr = XRRQueryExtension(d, &rr_event, &rr_error) != 0;
    std::optional<std::pair<uint32_t, uint32_t>> new_size;
    bool expose = false;
    while (XPending(d) > 0) {
      XEvent event{};
      XNextEvent(d, &event);
      if (has_rr && event.type == rr_event + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&event);
        const auto* change = reinterpret_cast<XRRScreenChangeNotifyEvent*>(&event);
        new_size = {static_cast<uint32_t>(change->width), static_cast<uint32_t>(change->height)};
      } else if (event.type == ConfigureNotify && event.xconfigure.window == DefaultRootWindow(d)) {
        XRRUpdateConfiguration(&event);
        new_size = {static_cast<uint32_t>(event.xconfigure.width),
                    static_cast<uint32_t>(event.xconfigure.height)};
      } else if (event.type == Expose && event.xexpose.count == 0) {
        expose = true;
      }
    }
    if (new_size && (new_size->first != picture_.width || new_size->second != picture_.height)) {
      return resize(new_size->first, new_size->second, "resized");
    }
    if (expose) put(PixelRect{0, 0, int32_t(picture_.width), int32_t(picture_.height)});
    return {};
  }

  // Draws the next counter (and band), waits until the server has drawn it.
  std::string paint_frame() {
    ++counter_;
    paint_bar_code(picture_, counter_);
    put(bar_code_);
    if (moving_) {
      paint_moving_band(picture_, counter_);
      put(moving_band_);
    }
    if (auto synced = connection_.sync("XShmPutImage"); !synced) return synced.error().message();
    emit({{"painted", counter_ & kCounterMask}, {"t_us", now_us()}});
    return {};
  }

 private:
  Display* display() const { return connection_.get(); }

  std::string resize(uint32_t width, uint32_t height, const char* event) {
    XMoveResizeWindow(display(), window_, 0, 0, width, height);
    image_.reset();
    auto image = XShmImage::create(connection_, width, height);
    if (!image) return image.error().message();
    image_ = std::move(*image);
    picture_ = render_reference(width, height);
    bar_code_ = bar_code_rect(width, height);
    moving_band_ = moving_rect(width, height);
    paint_bar_code(picture_, ++counter_);
    put(PixelRect{0, 0, int32_t(width), int32_t(height)});
    if (auto synced = connection_.sync("XShmPutImage"); !synced) return synced.error().message();
    emit({{"paint", event},
          {"width", width},
          {"height", height},
          {"barcode", rect_json(bar_code_)},
          {"moving", rect_json(moving_band_)},
          {"t_us", now_us()}});
    emit({{"painted", counter_ & kCounterMask}, {"t_us", now_us()}});
    return {};
  }

  // Copies `area` of the picture into the shared image and queues its put.
  void put(const PixelRect& area) {
    uint8_t* pixels = image_->pixels();
    const size_t stride = image_->stride();
    for (int32_t y = area.y; y < area.y + area.h; ++y) {
      std::memcpy(pixels + size_t(y) * stride + size_t(area.x) * 4,
                  &picture_.at(static_cast<uint32_t>(area.x), static_cast<uint32_t>(y)),
                  size_t(area.w) * 4);
    }
    XShmPutImage(display(), window_, gc_, image_->get(), area.x, area.y, area.x, area.y,
                 static_cast<unsigned>(area.w), static_cast<unsigned>(area.h), False);
  }

  XConnection& connection_;
  bool moving_;
  Window window_ = 0;
  GC gc_ = nullptr;
  std::unique_ptr<XShmImage> image_;
  BgrxPicture picture_;
  PixelRect bar_code_;
  PixelRect moving_band_;
  uint32_t counter_ = 0;
};

timespec to_timespec(int64_t ns) {
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

int run_paint(const ScreenOptions& options) {
  std::unique_ptr<XConnection> connection = open_display(options.display);
  if (!connection) return 1;
  const int64_t start_us = now_us();
  int exit_code = 0;
  {
    Painter painter(*connection, options.moving);
    if (std::string error = painter.open(); !error.empty()) return x_failure(error);
    int64_t next_ns = start_us * 1000 + kFrameNs;
    while (!should_stop(start_us, options.seconds)) {
      const timespec at = to_timespec(next_ns);
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
      if (std::string error = painter.handle_events(); !error.empty()) {
        exit_code = x_failure(error);
        break;
      }
      if (std::string error = painter.paint_frame(); !error.empty()) {
        exit_code = x_failure(error);
        break;
      }
      next_ns += kFrameNs;
      // After a stall, start a fresh 60 Hz beat rather than painting a burst to catch up.
      if (now_us() * 1000 > next_ns + kFrameNs) next_ns = now_us() * 1000 + kFrameNs;
    }
    if (connection->lost()) return exit_code == 0 ? x_failure("X connection lost") : exit_code;
  }
  if (exit_code == 0) emit({{"paint", "stopped"}, {"t_us", now_us()}});
  return exit_code;
}

}  // namespace velm::screen
