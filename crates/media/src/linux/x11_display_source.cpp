#include "linux/x11_display_source.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <system_error>

#include "linux/x11_capture.hpp"
#include "linux/x_connection.hpp"
#include "velm/media/media_log.hpp"

namespace velm::media::linux_platform {
namespace {

constexpr std::string_view kLogTarget = "media::x11";

std::optional<std::string> read_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

struct MonitorsDeleter {
  void operator()(XRRMonitorInfo* monitors) const { XRRFreeMonitors(monitors); }
};
using MonitorsPtr = std::unique_ptr<XRRMonitorInfo, MonitorsDeleter>;

std::string atom_name(Display* display, Atom atom) {
  if (atom == 0) return {};
  char* name = XGetAtomName(display, atom);
  if (name == nullptr) return {};
  std::string text(name);
  XFree(name);
  return text;
}

class X11DisplaySource : public DisplaySource {
 public:
  explicit X11DisplaySource(std::string x_display) : x_display_(std::move(x_display)) {}

  MediaResult<std::vector<CaptureDisplay>> enumerate_displays() override {
    if (!connection_ || connection_->lost()) {
      auto opened = XConnection::open(x_display_);
      if (!opened) return velm::unexpected(opened.error());
      connection_ = std::move(*opened);
    }
    Display* display = connection_->get();
    Window root = DefaultRootWindow(display);
    auto platform = std::make_shared<X11DisplayPlatform>(X11DisplayPlatform{x_display_});

    int count = 0;
    MonitorsPtr monitors(XRRGetMonitors(display, root, True, &count));
    if (auto error = connection_->sync("XRRGetMonitors"); !error) {
      return velm::unexpected(error.error());
    }
    std::vector<CaptureDisplay> displays;
    std::vector<bool> marked;
    for (int i = 0; monitors && i < count; ++i) {
      const XRRMonitorInfo& monitor = monitors.get()[i];
      CaptureDisplay entry;
      entry.name = atom_name(display, monitor.name);
      entry.x = monitor.x;
      entry.y = monitor.y;
      entry.width = static_cast<uint32_t>(std::max(monitor.width, 0));
      entry.height = static_cast<uint32_t>(std::max(monitor.height, 0));
      entry.id = static_cast<uint32_t>(displays.size());
      entry.platform = platform;
      displays.push_back(std::move(entry));
      marked.push_back(monitor.primary != 0);
    }
    if (displays.empty()) {
      // A server without RandR monitors is one display: its root window.
      CaptureDisplay whole;
      whole.name = DisplayString(display);
      whole.width = static_cast<uint32_t>(DisplayWidth(display, DefaultScreen(display)));
      whole.height = static_cast<uint32_t>(DisplayHeight(display, DefaultScreen(display)));
      whole.platform = platform;
      displays.push_back(std::move(whole));
      marked.push_back(false);
    }
    apply_primary_rule(displays, marked);
    return displays;
  }

  MediaResult<GpuDevice> create_device(const CaptureDisplay& /*display*/) override {
    return find_gpu_device("/dev/dri", "/sys/class/drm");
  }

  MediaResult<std::unique_ptr<DesktopDuplication>> start_duplication(const CaptureDisplay& display,
                                                                     GpuDevice device) override {
    return start_x11_duplication(x_display_, display, std::move(device));
  }

 private:
  std::string x_display_;
  std::unique_ptr<XConnection> connection_;
};

}  // namespace

void apply_primary_rule(std::vector<CaptureDisplay>& displays, const std::vector<bool>& marked) {
  bool any_marked = std::find(marked.begin(), marked.end(), true) != marked.end();
  for (size_t i = 0; i < displays.size(); ++i) {
    CaptureDisplay& entry = displays[i];
    entry.primary = any_marked ? (i < marked.size() && marked[i]) : (entry.x == 0 && entry.y == 0);
  }
}

GpuDevice find_gpu_device(const std::filesystem::path& dev_dri,
                          const std::filesystem::path& sysfs_drm) {
  std::error_code ignored;
  std::optional<int> best;
  for (const auto& entry : std::filesystem::directory_iterator(dev_dri, ignored)) {
    std::string name = entry.path().filename().string();
    constexpr std::string_view kPrefix = "renderD";
    if (!name.starts_with(kPrefix)) continue;
    std::string digits = name.substr(kPrefix.size());
    // Render nodes count from 128; a longer name is no node of ours (and would overflow).
    if (digits.empty() || digits.size() > 6 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    int number = std::stoi(digits);
    if (!best || number < *best) best = number;
  }
  GpuDevice device;
  if (!best) {
    device.name = "software";
    return device;
  }
  std::string node = "renderD" + std::to_string(*best);
  std::filesystem::path info = sysfs_drm / node / "device";
  device.handle = std::make_shared<std::string>((dev_dri / node).string());
  device.name = node;
  if (auto vendor = read_line(info / "vendor")) {
    try {
      device.vendor_id = static_cast<uint32_t>(std::stoul(*vendor, nullptr, 16));
    } catch (const std::exception&) {
      media_log(MediaLogLevel::Warn, kLogTarget, "unreadable PCI vendor", {{"node", node}});
    }
  }
  if (auto device_id = read_line(info / "device")) device.name += " (" + *device_id + ")";
  if (auto driver = std::filesystem::read_symlink(info / "driver", ignored); !ignored) {
    device.name += " " + driver.filename().string();
  }
  return device;
}

std::unique_ptr<DisplaySource> make_x11_display_source(std::string x_display) {
  return std::make_unique<X11DisplaySource>(std::move(x_display));
}

}  // namespace velm::media::linux_platform
