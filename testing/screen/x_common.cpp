#include "x_common.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include "screen_io.hpp"

namespace velm::screen {
namespace {

std::optional<std::string> net_wm_name(Display* display, Window window) {
  const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, name, 0, 1024, False, utf8, &type, &format, &items,
                         &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::unique_ptr<unsigned char, int (*)(void*)> owned(data, &XFree);
  if (type != utf8 || format != 8) return std::nullopt;
  return std::string(reinterpret_cast<char*>(data), items);
}

std::optional<std::string> wm_name(Display* display, Window window) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) == 0 || name == nullptr) return std::nullopt;
  std::unique_ptr<char, int (*)(void*)> owned(name, &XFree);
  return std::string(name);
}

}  // namespace

std::unique_ptr<XConnection> open_display(const std::string& display) {
  auto connection = XConnection::open(display);
  if (!connection) {
    x_failure(connection.error().message());
    return nullptr;
  }
  return std::move(*connection);
}

int x_failure(const std::string& text) {
  emit({{"error", text}, {"t_us", now_us()}});
  return 1;
}

std::optional<FoundWindow> find_window(Display* display, const std::string& prefix) {
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) ==
      0) {
    return std::nullopt;
  }
  std::unique_ptr<Window, int (*)(void*)> owned(children, &XFree);
  // Children come bottom first; the topmost match wins.
  for (unsigned int i = count; i-- > 0;) {
    const Window w = children[i];
    std::optional<std::string> title = net_wm_name(display, w);
    if (!title) title = wm_name(display, w);
    if (!title || !title->starts_with(prefix)) continue;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, w, &attributes) == 0) continue;
    if (attributes.map_state != IsViewable) continue;
    return FoundWindow{w, *title, static_cast<uint32_t>(attributes.width),
                       static_cast<uint32_t>(attributes.height)};
  }
  return std::nullopt;
}

std::optional<std::pair<uint32_t, uint32_t>> window_size(XConnection& connection, Window window) {
  XWindowAttributes attributes{};
  const Status ok = XGetWindowAttributes(connection.get(), window, &attributes);
  (void)connection.take_error();
  if (ok == 0 || attributes.map_state != IsViewable) return std::nullopt;
  return std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(attributes.width),
                                       static_cast<uint32_t>(attributes.height)};
}

std::optional<FoundWindow> wait_for_window(XConnection& connection, const std::string& prefix) {
  while (!stop_requested() && !connection.lost()) {
    auto found = find_window(connection.get(), prefix);
    // A window that went away between the query and the look at it leaves a BadWindow.
    (void)connection.take_error();
    if (found) {
      emit({{"window", "found"},
            {"id", found->window},
            {"title", found->title},
            {"width", found->width},
            {"height", found->height},
            {"t_us", now_us()}});
      return found;
    }
    usleep(20'000);
  }
  return std::nullopt;
}

bool should_stop(int64_t start_us, const std::optional<double>& seconds) {
  if (stop_requested()) return true;
  return seconds && static_cast<double>(now_us() - start_us) >= *seconds * 1e6;
}

}  // namespace velm::screen
