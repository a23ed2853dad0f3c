// Capture of a 1920 x 1080 Xvfb whose content changes every frame: the whole acquire (damage
// event, XShmGetImage of the monitor) against a plain XGetImage of the same area, beside the
// figures measured for this machine (capture 0.8-1.9 ms, at least 55 fps; XGetImage 11 ms).
// Run: build/<preset>/bench/velm_media_linux_bench

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "linux/x11_display_source.hpp"
#include "linux/x_connection.hpp"
#include "support/xvfb_server.hpp"
#include "velm/media/desktop_duplication.hpp"

namespace {

using velm::media::DesktopDuplication;
using velm::media::linux_platform::XConnection;
using velm::media::testing::XvfbServer;

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

// One server for every benchmark of the run, with a drawing client.
struct Desktop {
  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<XConnection> client;
  GC gc = nullptr;
  unsigned long frame = 0;

  static Desktop* get() {
    static std::unique_ptr<Desktop> desktop = [] {
      auto started = XvfbServer::start(kWidth, kHeight);
      if (!started) {
        std::fprintf(stderr, "no Xvfb: %s\n", started.error().c_str());
        return std::unique_ptr<Desktop>();
      }
      auto result = std::make_unique<Desktop>();
      result->server = std::move(*started);
      auto client = XConnection::open(result->server->display_name());
      if (!client) return std::unique_ptr<Desktop>();
      result->client = std::move(*client);
      Display* display = result->client->get();
      result->gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
      return result;
    }();
    return desktop.get();
  }

  // Changes a 640 x 360 block at a moving place, as a busy desktop would.
  void change() {
    Display* display = client->get();
    ++frame;
    XSetForeground(display, gc, (frame * 0x10203) & 0xffffff);
    XFillRectangle(display, DefaultRootWindow(display), gc, static_cast<int>((frame * 97) % 1280),
                   static_cast<int>((frame * 53) % 720), 640, 360);
    XFlush(display);
  }
};

void BM_CaptureChangingDesktop(benchmark::State& state) {
  Desktop* desktop = Desktop::get();
  if (desktop == nullptr) {
    state.SkipWithError("Xvfb could not be started");
    return;
  }
  auto source =
      velm::media::linux_platform::make_x11_display_source(desktop->server->display_name());
  auto displays = source->enumerate_displays();
  if (!displays || displays->empty()) {
    state.SkipWithError("no display");
    return;
  }
  auto device = source->create_device(displays->front());
  auto duplication = source->start_duplication(displays->front(), *device);
  if (!duplication) {
    state.SkipWithError(duplication.error().message().c_str());
    return;
  }
  (void)(*duplication)->acquire(1000);  // the first, whole image
  int64_t missed = 0;
  std::chrono::nanoseconds in_acquire{0};
  for (auto _ : state) {
    desktop->change();
    auto begin = std::chrono::steady_clock::now();
    auto frame = (*duplication)->acquire(1000);
    in_acquire += std::chrono::steady_clock::now() - begin;
    if (!frame || !frame->has_value() || !(*frame)->image_changed) ++missed;
  }
  // The acquire alone (the wait for the damage event, the image read), without the drawing.
  state.counters["acquire_ms"] = std::chrono::duration<double, std::milli>(in_acquire).count() /
                                 static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["missed"] = static_cast<double>(missed);
  state.SetLabel("notes: capture 0.8-1.9 ms per 1080p frame, at least 55 fps");
}
BENCHMARK(BM_CaptureChangingDesktop)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: a plain XGetImage of the same screen after the same change.
void BM_XGetImageBaseline(benchmark::State& state) {
  Desktop* desktop = Desktop::get();
  if (desktop == nullptr) {
    state.SkipWithError("Xvfb could not be started");
    return;
  }
  Display* display = desktop->client->get();
  for (auto _ : state) {
    desktop->change();
    XImage* image =
        XGetImage(display, DefaultRootWindow(display), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
    benchmark::DoNotOptimize(image);
    if (image != nullptr) XDestroyImage(image);
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel("notes: XGetImage 11 ms per 1080p frame");
}
BENCHMARK(BM_XGetImageBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
