// What showing one decoded 1080p picture costs the viewer thread on X: the presenter's whole
// present (scale into the XShm image, bars, put, and the round trip before the image is reused)
// into a 1280 x 720 window, beside libswscale alone on one thread and on the presenter's
// threads. The notes' figure for a 1080p present into 1280 x 720 through Mesa llvmpipe is
// 2.5-2.8 ms; each benchmark prints it as its label.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "linux/av_picture.hpp"
#include "linux/picture_scaler.hpp"
#include "linux/x11_presenter.hpp"
#include "linux/x11_viewer_window.hpp"
#include "support/xvfb_server.hpp"

namespace velm::media::linux_platform {
namespace {

constexpr const char* kNotesFigure = "notes: present 1080p into 1280x720 2.5-2.8 ms (llvmpipe)";

// A 1080p 4:2:0 picture with a moving gradient, so successive pictures differ.
AvFramePtr picture(int phase) {
  AvFramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 1920;
  frame->height = 1088;
  frame->colorspace = AVCOL_SPC_BT709;
  frame->color_range = AVCOL_RANGE_MPEG;
  if (av_frame_get_buffer(frame.get(), 64) < 0) return nullptr;
  for (int y = 0; y < 1088; ++y) {
    for (int x = 0; x < 1920; ++x) {
      frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>(16 + (x + y + phase) % 220);
    }
  }
  for (int plane = 1; plane <= 2; ++plane) {
    for (int y = 0; y < 544; ++y) {
      for (int x = 0; x < 960; ++x) {
        frame->data[plane][y * frame->linesize[plane] + x] =
            static_cast<uint8_t>(64 + (x * plane + y + phase) % 128);
      }
    }
  }
  return frame;
}

std::vector<DecodedFrame> pictures() {
  std::vector<DecodedFrame> frames;
  for (int phase = 0; phase < 4; ++phase) {
    DecodedFrame frame;
    frame.width = 1920;
    frame.height = 1088;
    frame.picture = std::make_unique<AvPicture>(picture(phase * 37));
    frames.push_back(std::move(frame));
  }
  return frames;
}

void BM_Present1080pInto1280x720(benchmark::State& state) {
  auto server = testing::XvfbServer::start(1920, 1080);
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  auto window = make_x11_viewer_window((*server)->display_name(), "bench", 1280, 720);
  if (!window) {
    state.SkipWithError(window.error().message().c_str());
    return;
  }
  auto presenter = make_x11_presenter(**window);
  if (!presenter) {
    state.SkipWithError(presenter.error().message().c_str());
    return;
  }
  const std::vector<DecodedFrame> frames = pictures();
  size_t next = 0;
  for (auto _ : state) {
    const MediaResult<void> shown =
        (*presenter)->present(frames[next++ % frames.size()], 1920, 1080);
    if (!shown) {
      state.SkipWithError(shown.error().message().c_str());
      break;
    }
  }
  // The last put is part of the work too.
  (void)(*window)->connection().sync("XShmPutImage");
  state.SetLabel(kNotesFigure);
}
BENCHMARK(BM_Present1080pInto1280x720)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Scale1080pInto1280x720(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  PictureScaler scaler(threads);
  const std::vector<DecodedFrame> frames = pictures();
  const size_t stride = 1280 * 4;
  std::vector<uint8_t> target(stride * 720);
  size_t next = 0;
  for (auto _ : state) {
    const auto& frame = static_cast<const AvPicture&>(*frames[next++ % frames.size()].picture);
    const MediaResult<void> scaled = scaler.scale(
        frame.frame(), 1920, 1080, BgrxTarget{target.data(), stride, 1280, 720}, {0, 0, 1280, 720});
    if (!scaled) {
      state.SkipWithError(scaled.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(target.data());
  }
  state.SetLabel(kNotesFigure);
}
BENCHMARK(BM_Scale1080pInto1280x720)
    ->Arg(1)
    ->Arg(2)
    ->Arg(kPresentScaleThreads)
    ->Arg(8)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace velm::media::linux_platform
