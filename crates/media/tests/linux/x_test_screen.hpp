// What the X tests do to a test server from a client connection of their own: split the
// screen into RandR monitors, draw rectangles on the root window.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <string>

namespace velm::media::linux_platform::testing {

struct TestMonitor {
  std::string name;
  int x = 0;
  int width = 0;
  bool primary = false;
};

// Replaces the monitors named `left`/`right` by two side by side, full height: `left` takes the
// server's output, `right` is virtual. Errors land on the connection (check with sync).
inline void split_screen(Display* display, const TestMonitor& left, const TestMonitor& right) {
  Window root = DefaultRootWindow(display);
  int height = DisplayHeight(display, DefaultScreen(display));
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  if (resources == nullptr || resources->noutput < 1) {
    if (resources != nullptr) XRRFreeScreenResources(resources);
    return;
  }
  RROutput output = resources->outputs[0];
  XRRFreeScreenResources(resources);
  for (const TestMonitor* monitor : {&left, &right}) {
    bool virtual_monitor = monitor == &right;
    Atom name = XInternAtom(display, monitor->name.c_str(), False);
    XRRMonitorInfo* info = XRRAllocateMonitor(display, virtual_monitor ? 0 : 1);
    info->name = name;
    info->primary = monitor->primary;
    info->x = monitor->x;
    info->y = 0;
    info->width = monitor->width;
    info->height = height;
    info->mwidth = monitor->width / 4;
    info->mheight = height / 4;
    if (!virtual_monitor) info->outputs[0] = output;
    XRRSetMonitor(display, root, info);
    XRRFreeMonitors(info);
  }
}

// Fills a rectangle of the root window with the 24-bit colour `rgb`.
inline void fill_root(Display* display, int x, int y, unsigned width, unsigned height,
                      unsigned long rgb) {
  Window root = DefaultRootWindow(display);
  GC gc = XCreateGC(display, root, 0, nullptr);
  XSetForeground(display, gc, rgb);
  XFillRectangle(display, root, gc, x, y, width, height);
  XFreeGC(display, gc);
}

}  // namespace velm::media::linux_platform::testing
