#include "linux/x11_capture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "linux/bgrx_image.hpp"
#include "linux/x_connection.hpp"
#include "linux/x_cursor_shape.hpp"
#include "velm/media/media_log.hpp"
#include "velm/media/time_base.hpp"

namespace velm::media::linux_platform {
namespace {

constexpr std::string_view kLogTarget = "media::x11";

// The pointer position has no event of its own that reaches every client (motion goes to the
// window under the pointer), so a wait looks at it this often.
constexpr std::chrono::milliseconds kPointerPollInterval{4};

MediaError source_lost() { return MediaError(MediaErrorCases::SourceLost{}); }

struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool meets(int32_t ox, int32_t oy, int32_t ow, int32_t oh) const {
    int64_t right = int64_t{x} + width;
    int64_t bottom = int64_t{y} + height;
    return ow > 0 && oh > 0 && ox < right && oy < bottom && int64_t{ox} + ow > x &&
           int64_t{oy} + oh > y;
  }
  bool contains(int32_t px, int32_t py) const { return meets(px, py, 1, 1); }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct XFreeDeleter {
  void operator()(void* data) const { XFree(data); }
};
using CursorImagePtr = std::unique_ptr<XFixesCursorImage, XFreeDeleter>;

struct MonitorsDeleter {
  void operator()(XRRMonitorInfo* monitors) const { XRRFreeMonitors(monitors); }
};
using MonitorsPtr = std::unique_ptr<XRRMonitorInfo, MonitorsDeleter>;

// An XShm image with its shared segment. The segment is marked for removal as soon as both
// sides are attached, so a crash leaks nothing.
class ShmImage : public BgrxImage {
 public:
  [[nodiscard]] static MediaResult<std::unique_ptr<ShmImage>> create(XConnection& connection,
                                                                     uint32_t width,
                                                                     uint32_t height) {
    Display* display = connection.get();
    int screen = DefaultScreen(display);
    Visual* visual = DefaultVisual(display, screen);
    int depth = DefaultDepth(display, screen);
    if ((depth != 24 && depth != 32) || visual->red_mask != 0xff0000 ||
        visual->green_mask != 0xff00 || visual->blue_mask != 0xff) {
      return velm::unexpected(unavailable("a 24-bit BGRX X visual"));
    }
    auto owner = std::make_unique<ShmImage>(Passkey{}, display);
    owner->image_ = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                                    &owner->info_, width, height);
    if (owner->image_ == nullptr) {
      return velm::unexpected(platform_failure("XShmCreateImage", "no image"));
    }
    if (owner->image_->bits_per_pixel != 32 || owner->image_->byte_order != LSBFirst) {
      return velm::unexpected(unavailable("a 32-bit little-endian X image"));
    }
    size_t bytes = static_cast<size_t>(owner->image_->bytes_per_line) * height;
    owner->info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (owner->info_.shmid < 0) {
      return velm::unexpected(platform_failure("shmget", std::strerror(errno)));
    }
    void* address = shmat(owner->info_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      std::string error = std::strerror(errno);
      shmctl(owner->info_.shmid, IPC_RMID, nullptr);
      return velm::unexpected(platform_failure("shmat", error));
    }
    owner->info_.shmaddr = owner->image_->data = static_cast<char*>(address);
    owner->info_.readOnly = False;
    XShmAttach(display, &owner->info_);
    auto attached = connection.sync("XShmAttach");
    shmctl(owner->info_.shmid, IPC_RMID, nullptr);
    if (!attached) return velm::unexpected(attached.error());
    owner->attached_ = true;
    return owner;
  }

  class Passkey {
    friend class ShmImage;
    Passkey() = default;
  };
  ShmImage(Passkey, Display* display) : display_(display) {}
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage() override {
    if (attached_) {
      XShmDetach(display_, &info_);
      XSync(display_, False);
    }
    if (image_ != nullptr) {
      image_->data = nullptr;  // the segment is not Xlib's to free
      XDestroyImage(image_);
    }
    if (info_.shmaddr != nullptr) shmdt(info_.shmaddr);
  }

  XImage* get() const { return image_; }

  const uint8_t* pixels() const override { return reinterpret_cast<const uint8_t*>(image_->data); }
  size_t stride() const override { return static_cast<size_t>(image_->bytes_per_line); }
  uint32_t width() const override { return static_cast<uint32_t>(image_->width); }
  uint32_t height() const override { return static_cast<uint32_t>(image_->height); }

 private:
  Display* display_;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

class X11Duplication : public DesktopDuplication {
 public:
  X11Duplication(std::unique_ptr<XConnection> connection, GpuDevice device, std::string name,
                 Rect rect)
      : connection_(std::move(connection)),
        device_(std::move(device)),
        name_(std::move(name)),
        rect_(rect),
        root_(DefaultRootWindow(connection_->get())) {}

  ~X11Duplication() override {
    if (damage_ != 0 && !connection_->lost()) XDamageDestroy(connection_->get(), damage_);
  }

  MediaResult<void> start() {
    Display* display = connection_->get();
    int error_base = 0;
    int major = 0;
    int minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryVersion(display, &major, &minor, &pixmaps)) {
      return velm::unexpected(unavailable("the MIT-SHM X extension"));
    }
    if (!XDamageQueryExtension(display, &damage_event_base_, &error_base) ||
        !XDamageQueryVersion(display, &major, &minor)) {
      return velm::unexpected(unavailable("the DAMAGE X extension"));
    }
    if (!XFixesQueryExtension(display, &fixes_event_base_, &error_base) ||
        !XFixesQueryVersion(display, &major, &minor) || major < 2) {
      return velm::unexpected(unavailable("the XFIXES X extension, version 2"));
    }
    if (!XRRQueryExtension(display, &randr_event_base_, &error_base) ||
        !XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
      return velm::unexpected(unavailable("the RANDR X extension, version 1.5"));
    }
    auto image = ShmImage::create(*connection_, rect_.width, rect_.height);
    if (!image) return velm::unexpected(image.error());
    image_ = std::move(*image);

    damage_ = XDamageCreate(display, root_, XDamageReportRawRectangles);
    XFixesSelectCursorInput(display, root_, XFixesDisplayCursorNotifyMask);
    XRRSelectInput(display, root_,
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    if (auto selected = connection_->sync("XDamageCreate"); !selected) {
      return velm::unexpected(selected.error());
    }
    // A layout that changed between the enumeration and now is caught here, not at a later
    // image read of the wrong size.
    if (!layout_unchanged()) return velm::unexpected(source_lost());
    return {};
  }

  MediaResult<std::optional<DesktopFrame>> acquire(uint32_t timeout_ms) override {
    if (connection_->lost()) return velm::unexpected(x_connection_lost());
    if (first_) {
      first_ = false;
      // What happened before this whole-image read is in it: the damage of the entire root
      // reported when the Damage object was made, cursor changes before the shape read below.
      XSync(connection_->get(), False);
      bool damaged = false;
      bool cursor_changed = false;
      bool layout_event = false;
      drain_events(damaged, cursor_changed, layout_event);
      if (connection_->lost()) return velm::unexpected(x_connection_lost());
      if (layout_event && !layout_unchanged()) return velm::unexpected(source_lost());
      if (auto grabbed = grab(); !grabbed) return velm::unexpected(grabbed.error());
      DesktopFrame frame{true, now_us(), std::nullopt};
      PointerUpdate update;
      update.shape = read_shape();
      query_pointer(update);
      frame.pointer = std::move(update);
      return frame;
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool damaged = false;
    bool cursor_changed = false;
    // Monitors added or removed through RandR 1.5 send no event, so every acquire looks once.
    bool layout_check = true;
    for (;;) {
      drain_events(damaged, cursor_changed, layout_check);
      if (connection_->lost()) return velm::unexpected(x_connection_lost());
      if (layout_check && !layout_unchanged()) return velm::unexpected(source_lost());
      layout_check = false;

      // The shape first: its hotspot places the image.
      std::optional<PointerShape> shape;
      if (cursor_changed) {
        cursor_changed = false;
        shape = read_shape();
      }
      PointerUpdate update;
      bool moved = query_pointer(update);
      if (damaged || moved || shape) {
        DesktopFrame frame;
        if (damaged) {
          if (auto grabbed = grab(); !grabbed) return velm::unexpected(grabbed.error());
          frame.image_changed = true;
        }
        frame.capture_us = now_us();
        if (moved || shape) {
          update.shape = std::move(shape);
          frame.pointer = std::move(update);
        }
        return frame;
      }

      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::optional<DesktopFrame>();
      // The round trips above (monitors, pointer) read whatever events came before their
      // replies into Xlib's queue, where poll() cannot see them: a damage that arrived then
      // would otherwise wait for the next poll interval.
      if (XEventsQueued(connection_->get(), QueuedAlready) > 0) continue;
      auto wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                               std::chrono::milliseconds(1),
                           kPointerPollInterval);
      pollfd descriptor{ConnectionNumber(connection_->get()), POLLIN, 0};
      ::poll(&descriptor, 1, static_cast<int>(wait.count()));
    }
  }

  uint32_t width() const override { return rect_.width; }
  uint32_t height() const override { return rect_.height; }
  const GpuDevice& device() const override { return device_; }
  const CapturedImage& image() const override { return *image_; }

 private:
  void drain_events(bool& damaged, bool& cursor_changed, bool& layout_event) {
    Display* display = connection_->get();
    while (!connection_->lost() && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == damage_event_base_ + XDamageNotify) {
        const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
        if (rect_.meets(notify.area.x, notify.area.y, notify.area.width, notify.area.height) &&
            damage_after_read(notify.serial, read_serial_)) {
          damaged = true;
        }
      } else if (event.type == fixes_event_base_ + XFixesCursorNotify) {
        cursor_changed = true;
      } else if (event.type == randr_event_base_ + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&event);
        layout_event = true;
      } else if (event.type == randr_event_base_ + RRNotify) {
        layout_event = true;
      }
    }
  }

  // True while the captured monitor is still there at the same rectangle (or, for a server
  // without monitors, the screen keeps its size).
  bool layout_unchanged() {
    Display* display = connection_->get();
    int count = 0;
    MonitorsPtr monitors(XRRGetMonitors(display, root_, True, &count));
    if (connection_->take_error() || connection_->lost()) return false;
    if (count == 0 || !monitors) {
      Window root = 0;
      int x = 0;
      int y = 0;
      unsigned width = 0;
      unsigned height = 0;
      unsigned border = 0;
      unsigned depth = 0;
      if (!XGetGeometry(display, root_, &root, &x, &y, &width, &height, &border, &depth)) {
        return false;
      }
      return rect_ == Rect{0, 0, width, height};
    }
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& monitor = monitors.get()[i];
      Rect rect{monitor.x, monitor.y, static_cast<uint32_t>(std::max(monitor.width, 0)),
                static_cast<uint32_t>(std::max(monitor.height, 0))};
      if (rect != rect_) continue;
      char* name = XGetAtomName(display, monitor.name);
      bool same = name != nullptr && name_ == name;
      if (name != nullptr) XFree(name);
      if (same) return true;
    }
    return false;
  }

  MediaResult<void> grab() {
    Display* display = connection_->get();
    const uint64_t serial = NextRequest(display);
    Status status = XShmGetImage(display, root_, image_->get(), rect_.x, rect_.y, AllPlanes);
    if (connection_->lost()) return velm::unexpected(x_connection_lost());
    auto error = connection_->take_error();
    if (status == 0 || error) {
      MediaError failure = error ? x_call_failure("XShmGetImage", *error)
                                 : platform_failure("XShmGetImage", "failed");
      media_log(MediaLogLevel::Info, kLogTarget, "capture source lost",
                {{"error", failure.message()}, {"monitor", name_}});
      return velm::unexpected(source_lost());
    }
    read_serial_ = serial;
    return {};
  }

  // The pointer's root position into `update`; true when it moved since the last look.
  bool query_pointer(PointerUpdate& update) {
    Window root = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned mask = 0;
    bool on_screen = XQueryPointer(connection_->get(), root_, &root, &child, &root_x, &root_y,
                                   &window_x, &window_y, &mask) != 0;
    update.visible = on_screen && rect_.contains(root_x, root_y);
    update.x = root_x - hotspot_x_ - rect_.x;
    update.y = root_y - hotspot_y_ - rect_.y;
    bool moved = !pointer_ || pointer_->first != root_x || pointer_->second != root_y;
    pointer_ = std::make_pair(root_x, root_y);
    return moved;
  }

  // The current cursor image when it differs from the last one delivered.
  std::optional<PointerShape> read_shape() {
    CursorImagePtr cursor(XFixesGetCursorImage(connection_->get()));
    if (!cursor) return std::nullopt;
    auto shape = straight_pointer_shape(
        cursor->width, cursor->height, cursor->xhot, cursor->yhot,
        std::span<const unsigned long>(cursor->pixels, size_t{cursor->width} * cursor->height));
    if (!shape || shape == last_shape_) return std::nullopt;
    hotspot_x_ = static_cast<int32_t>(shape->hotspot_x);
    hotspot_y_ = static_cast<int32_t>(shape->hotspot_y);
    last_shape_ = shape;
    return shape;
  }

  std::unique_ptr<XConnection> connection_;  // first member: destroyed last
  GpuDevice device_;
  std::string name_;
  Rect rect_;
  Window root_;
  std::unique_ptr<ShmImage> image_;
  Damage damage_ = 0;
  int damage_event_base_ = 0;
  int fixes_event_base_ = 0;
  int randr_event_base_ = 0;
  bool first_ = true;
  // The request serial of the last successful image read.
  std::optional<uint64_t> read_serial_;
  std::optional<std::pair<int, int>> pointer_;
  int32_t hotspot_x_ = 0;
  int32_t hotspot_y_ = 0;
  std::optional<PointerShape> last_shape_;
};

}  // namespace

bool damage_after_read(uint64_t event_serial, std::optional<uint64_t> read_serial) {
  return !read_serial || event_serial >= *read_serial;
}

MediaResult<std::unique_ptr<DesktopDuplication>> start_x11_duplication(
    const std::string& x_display, const CaptureDisplay& display, GpuDevice device) {
  if (display.width == 0 || display.height == 0) {
    return velm::unexpected(source_lost());
  }
  auto connection = XConnection::open(x_display);
  if (!connection) return velm::unexpected(connection.error());
  auto duplication =
      std::make_unique<X11Duplication>(std::move(*connection), std::move(device), display.name,
                                       Rect{display.x, display.y, display.width, display.height});
  if (auto started = duplication->start(); !started) return velm::unexpected(started.error());
  return std::unique_ptr<DesktopDuplication>(std::move(duplication));
}

}  // namespace velm::media::linux_platform
