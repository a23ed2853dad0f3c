// randr: layout changes of an X server through libXrandr — a smaller mode for the output, and
// monitors splitting the screen.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>
#include <string>

#include "modes.hpp"
#include "screen_io.hpp"
#include "x_common.hpp"

namespace velm::screen {
namespace {

using ScreenResources = std::unique_ptr<XRRScreenResources, void (*)(XRRScreenResources*)>;
using OutputInfo = std::unique_ptr<XRROutputInfo, void (*)(XRROutputInfo*)>;
using Monitors = std::unique_ptr<XRRMonitorInfo, void (*)(XRRMonitorInfo*)>;

// The first connected output that drives a CRTC.
struct DrivenOutput {
  RROutput output = 0;
  RRCrtc crtc = 0;
  std::string name;
};

std::optional<DrivenOutput> driven_output(Display* d, XRRScreenResources* resources) {
  for (int i = 0; i < resources->noutput; ++i) {
    OutputInfo info(XRRGetOutputInfo(d, resources, resources->outputs[i]), &XRRFreeOutputInfo);
    if (info && info->connection == RR_Connected && info->crtc != 0) {
      return DrivenOutput{resources->outputs[i], info->crtc, std::string(info->name)};
    }
  }
  return std::nullopt;
}

nlohmann::json monitor_list(Display* d) {
  int count = 0;
  Monitors monitors(XRRGetMonitors(d, DefaultRootWindow(d), False, &count), &XRRFreeMonitors);
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; monitors && i < count; ++i) {
    const XRRMonitorInfo& m = monitors.get()[i];
    char* name = XGetAtomName(d, m.name);
    list.push_back({{"name", name != nullptr ? name : ""},
                    {"x", m.x},
                    {"y", m.y},
                    {"w", m.width},
                    {"h", m.height},
                    {"primary", m.primary != 0},
                    {"outputs", m.noutput}});
    if (name != nullptr) XFree(name);
  }
  return list;
}

// Sets the screen and the output's CRTC to width x height, adding the mode when the output
// has none of that size.
int set_mode(XConnection& connection, uint32_t width, uint32_t height) {
  Display* d = connection.get();
  const Window root = DefaultRootWindow(d);
  ScreenResources resources(XRRGetScreenResources(d, root), &XRRFreeScreenResources);
  if (!resources) return x_failure("XRRGetScreenResources: failed");
  auto output = driven_output(d, resources.get());
  if (!output) return x_failure("XRRGetOutputInfo: no connected output drives a CRTC");

  RRMode mode = 0;
  for (int i = 0; i < resources->nmode; ++i) {
    if (resources->modes[i].width == width && resources->modes[i].height == height) {
      mode = resources->modes[i].id;
    }
  }
  const bool created = mode == 0;
  std::string name = std::to_string(width) + "x" + std::to_string(height);
  if (created) {
    XRRModeInfo info{};
    info.width = width;
    info.height = height;
    // Blanking is irrelevant on a virtual server; 60 Hz keeps clients' refresh sums sane.
    info.hTotal = width + 160;
    info.vTotal = height + 30;
    info.dotClock = static_cast<unsigned long>(info.hTotal) * info.vTotal * 60;
    info.name = name.data();
    info.nameLength = static_cast<unsigned int>(name.size());
    mode = XRRCreateMode(d, root, &info);
    XRRAddOutputMode(d, output->output, mode);
    if (auto synced = connection.sync("XRRAddOutputMode"); !synced) {
      return x_failure(synced.error().message());
    }
  }
  const int screen = DefaultScreen(d);
  const auto old_w = static_cast<uint32_t>(DisplayWidth(d, screen));
  const auto old_h = static_cast<uint32_t>(DisplayHeight(d, screen));
  // Keep the physical size's pixel density.
  const double mm_per_px_x = double(DisplayWidthMM(d, screen)) / old_w;
  const double mm_per_px_y = double(DisplayHeightMM(d, screen)) / old_h;
  auto set_screen = [&](uint32_t w, uint32_t h) {
    XRRSetScreenSize(d, root, static_cast<int>(w), static_cast<int>(h),
                     static_cast<int>(std::lround(w * mm_per_px_x)),
                     static_cast<int>(std::lround(h * mm_per_px_y)));
  };
  // The screen must hold the CRTC at every step: grow it first, shrink it last.
  if (width > old_w || height > old_h) set_screen(std::max(width, old_w), std::max(height, old_h));
  ScreenResources current(XRRGetScreenResources(d, root), &XRRFreeScreenResources);
  RROutput outputs[] = {output->output};
  const Status status = XRRSetCrtcConfig(d, current.get(), output->crtc, CurrentTime, 0, 0, mode,
                                         RR_Rotate_0, outputs, 1);
  if (status != RRSetConfigSuccess) {
    return x_failure("XRRSetCrtcConfig: status " + std::to_string(status));
  }
  set_screen(width, height);
  if (auto synced = connection.sync("XRRSetScreenSize"); !synced) {
    return x_failure(synced.error().message());
  }
  emit({{"randr", "mode"},
        {"output", output->name},
        {"mode", name},
        {"mode_id", mode},
        {"created", created},
        {"width", width},
        {"height", height},
        {"monitors", monitor_list(d)},
        {"t_us", now_us()}});
  return 0;
}

// Two monitors over the left and right halves: LEFT at the origin, marked primary, with no
// output; RIGHT holding the output, so that the server's automatic monitor for it goes away and
// exactly these two remain. Removing LEFT leaves RIGHT alone.
int split_monitors(XConnection& connection) {
  Display* d = connection.get();
  const Window root = DefaultRootWindow(d);
  ScreenResources resources(XRRGetScreenResources(d, root), &XRRFreeScreenResources);
  if (!resources) return x_failure("XRRGetScreenResources: failed");
  auto output = driven_output(d, resources.get());
  if (!output) return x_failure("XRRGetOutputInfo: no connected output drives a CRTC");
  const int screen = DefaultScreen(d);
  const int width = DisplayWidth(d, screen);
  const int height = DisplayHeight(d, screen);
  const int mm_w = DisplayWidthMM(d, screen);
  const int mm_h = DisplayHeightMM(d, screen);
  const int half = width / 2;

  for (const bool left : {true, false}) {
    Monitors monitor(XRRAllocateMonitor(d, left ? 0 : 1), &XRRFreeMonitors);
    monitor->name = XInternAtom(d, left ? "LEFT" : "RIGHT", False);
    monitor->primary = left ? True : False;
    monitor->automatic = False;
    monitor->x = left ? 0 : half;
    monitor->y = 0;
    monitor->width = left ? half : width - half;
    monitor->height = height;
    monitor->mwidth = mm_w * monitor->width / width;
    monitor->mheight = mm_h;
    if (!left) monitor->outputs[0] = output->output;
    XRRSetMonitor(d, root, monitor.get());
  }
  if (auto synced = connection.sync("XRRSetMonitor"); !synced) {
    return x_failure(synced.error().message());
  }
  emit({{"randr", "monitors split"}, {"monitors", monitor_list(d)}, {"t_us", now_us()}});
  return 0;
}

int remove_monitor(XConnection& connection, const std::string& name) {
  Display* d = connection.get();
  XRRDeleteMonitor(d, DefaultRootWindow(d), XInternAtom(d, name.c_str(), False));
  if (auto synced = connection.sync("XRRDeleteMonitor"); !synced) {
    return x_failure(synced.error().message());
  }
  emit({{"randr", "monitor removed"},
        {"name", name},
        {"monitors", monitor_list(d)},
        {"t_us", now_us()}});
  return 0;
}

}  // namespace

int run_randr(const ScreenOptions& options) {
  std::unique_ptr<XConnection> connection = open_display(options.display);
  if (!connection) return 1;
  int event = 0, error = 0, major = 0, minor = 0;
  if (XRRQueryExtension(connection->get(), &event, &error) == 0 ||
      XRRQueryVersion(connection->get(), &major, &minor) == 0 || major * 100 + minor < 105) {
    return x_failure("XRRQueryVersion: the server has no RandR 1.5");
  }
  const std::string& action = options.randr.at(0);
  if (action == "mode") {
    const auto size = parse_size(options.randr.at(1));
    return set_mode(*connection, size->first, size->second);
  }
  if (action == "monitors") return split_monitors(*connection);
  return remove_monitor(*connection, options.randr.at(1));
}

}  // namespace velm::screen
