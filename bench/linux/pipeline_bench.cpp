// One machine, 1080p at a paced 60 fps on an Xvfb of its own: capture, then the encoder core
// (swscale conversion and libx264 ultrafast on the encoder's output thread), then decode, per
// frame, as the host and a viewer on the same machine run them. Reported as the median and the
// 90th percentile beside the figures measured for this machine (median 9.5 ms for a desktop,
// 11.7 ms scrolling; p90 12-14 ms). The pacing sleep is not part of the time.
// Run: build/<preset>/bench/velm_media_linux_bench --benchmark_filter=Pipeline

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "linux/libav_decoder.hpp"
#include "linux/libav_encoder_backends.hpp"
#include "linux/x11_display_source.hpp"
#include "linux/x_connection.hpp"
#include "support/xvfb_server.hpp"
#include "velm/media/encoder/h264_encoder.hpp"

namespace velm::media::linux_platform {
namespace {

using Clock = std::chrono::steady_clock;
using velm::media::testing::XvfbServer;

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kFps = 60;
constexpr uint32_t kBitrate = 16'000'000;
constexpr auto kOutputWait = std::chrono::seconds(2);
// Rows a scrolling frame moves up by.
constexpr int kScrollRows = 12;

// The server of this file's benchmarks with a drawing client: a busy desktop (a block of
// colour at a moving place) or a scrolling page (the screen moved up, a new strip below).
class PipelineDesktop {
 public:
  static PipelineDesktop* get() {
    static std::unique_ptr<PipelineDesktop> desktop = [] {
      auto started = XvfbServer::start(kWidth, kHeight);
      if (!started) {
        std::fprintf(stderr, "no Xvfb: %s\n", started.error().c_str());
        return std::unique_ptr<PipelineDesktop>();
      }
      auto client = XConnection::open((*started)->display_name());
      if (!client) return std::unique_ptr<PipelineDesktop>();
      return std::unique_ptr<PipelineDesktop>(
          new PipelineDesktop(std::move(*started), std::move(*client)));
    }();
    return desktop.get();
  }
  ~PipelineDesktop() { XFreeGC(client_->get(), gc_); }

  const std::string& display_name() const { return server_->display_name(); }

  void change(bool scrolling) {
    Display* display = client_->get();
    const Window root = DefaultRootWindow(display);
    ++frame_;
    if (scrolling) {
      XCopyArea(display, root, root, gc_, 0, kScrollRows, kWidth, kHeight - kScrollRows, 0, 0);
      draw_line_of_text(static_cast<int>(kHeight) - kScrollRows, kScrollRows);
    } else {
      XSetForeground(display, gc_, (frame_ * 0x10203) & 0xFFFFFF);
      XFillRectangle(display, root, gc_, static_cast<int>((frame_ * 97) % 1280),
                     static_cast<int>((frame_ * 53) % 720), 640, 360);
    }
    XSync(display, False);
  }

 private:
  PipelineDesktop(std::unique_ptr<XvfbServer> server, std::unique_ptr<XConnection> client)
      : server_(std::move(server)), client_(std::move(client)) {
    Display* display = client_->get();
    gc_ = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
    // Scrolling copies within the root window; nobody reads the exposure events it would queue.
    XSetGraphicsExposures(display, gc_, False);
    // A page of text-like strokes to scroll through.
    for (int y = 0; y < static_cast<int>(kHeight); y += kScrollRows) {
      draw_line_of_text(y, kScrollRows);
    }
    XSync(display, False);
  }

  // White background, dark strokes of varying lengths, as a line of text reads to an encoder.
  void draw_line_of_text(int y, int rows) {
    Display* display = client_->get();
    const Window root = DefaultRootWindow(display);
    ++line_;
    XSetForeground(display, gc_, 0xFFFFFF);
    XFillRectangle(display, root, gc_, 0, y, kWidth, static_cast<unsigned>(rows));
    XSetForeground(display, gc_, 0x202020);
    uint32_t x = 40;
    uint32_t state = line_ * 2654435761u;
    while (x < kWidth - 40) {
      state = state * 1664525u + 1013904223u;
      const uint32_t width = 1 + (state >> 28);
      XFillRectangle(display, root, gc_, static_cast<int>(x), y + 2, width,
                     static_cast<unsigned>(rows - 4));
      x += width + 1 + ((state >> 24) & 3) + (((state >> 20) & 15) == 0 ? 8 : 0);
    }
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<XConnection> client_;
  GC gc_ = nullptr;
  uint64_t frame_ = 0;
  uint32_t line_ = 0;
};

double percentile(std::vector<double> samples, double share) {
  if (samples.empty()) return 0;
  const size_t index = std::min(samples.size() - 1, static_cast<size_t>(share * samples.size()));
  std::nth_element(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(index), samples.end());
  return samples[index];
}

// Arg 0: a busy desktop; 1: scrolling.
void BM_PipelineCaptureEncodeDecode1080p60(benchmark::State& state) {
  const bool scrolling = state.range(0) == 1;
  PipelineDesktop* desktop = PipelineDesktop::get();
  if (desktop == nullptr) {
    state.SkipWithError("Xvfb could not be started");
    return;
  }
  auto source = make_x11_display_source(desktop->display_name());
  auto displays = source->enumerate_displays();
  if (!displays || displays->empty()) {
    state.SkipWithError("no display");
    return;
  }
  auto device = source->create_device(displays->front());
  if (!device) {
    state.SkipWithError(device.error().message().c_str());
    return;
  }
  auto duplication = source->start_duplication(displays->front(), *device);
  if (!duplication) {
    state.SkipWithError(duplication.error().message().c_str());
    return;
  }
  DesktopDuplication& capture = **duplication;
  (void)capture.acquire(1000);  // the first, whole image
  auto backend = make_x264_backend();
  auto encoder = create_h264_encoder(*backend, capture.device(), capture.image(), kWidth, kHeight,
                                     EncoderSettings{kWidth, kHeight, kFps, kBitrate});
  auto decoder = LibavH264Decoder::create();
  if (!encoder || !decoder) {
    state.SkipWithError("encoder or decoder could not be created");
    return;
  }
  EncodedFrameReceiver output = *take_encoder_output(*encoder);

  std::vector<double> frame_ms;
  int64_t failed = 0;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / kFps);
  auto next_tick = Clock::now();
  for (auto _ : state) {
    desktop->change(scrolling);
    const auto start = Clock::now();
    auto frame = capture.acquire(1000);
    bool done = frame && frame->has_value() && (*frame)->image_changed;
    if (done) {
      auto submitted = submit_encoder_frame(*encoder, (*frame)->capture_us, kOutputWait);
      done = submitted && *submitted;
    }
    std::optional<EncodedFrame> encoded;
    if (done) {
      encoded = output.receive_for(kOutputWait);
      done = encoded.has_value();
    }
    if (done) {
      auto decoded = (*decoder)->decode(encoded->bytes, encoded->keyframe);
      done = decoded && decoded->has_value();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    if (done) {
      frame_ms.push_back(elapsed * 1000);
    } else {
      ++failed;
    }
    next_tick += period;
    if (next_tick > Clock::now()) std::this_thread::sleep_until(next_tick);
  }
  state.counters["median_ms"] = percentile(frame_ms, 0.5);
  state.counters["p90_ms"] = percentile(frame_ms, 0.9);
  state.counters["failed"] = static_cast<double>(failed);
  state.SetLabel(scrolling ? "notes: scrolling median 11.7 ms, p90 12-14 ms"
                           : "notes: desktop median 9.5 ms, p90 12-14 ms");
}
BENCHMARK(BM_PipelineCaptureEncodeDecode1080p60)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(600)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
}  // namespace velm::media::linux_platform
