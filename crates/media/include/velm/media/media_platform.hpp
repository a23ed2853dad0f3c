// The platform under media streaming as one bundle of factories: production takes it from the
// platform layer of its build, tests fill it with fakes. A host stream uses the thread start,
// the display source, the encoder factory and the input sink; a viewer the thread start, the
// display source, the window, the presenter and the decoder. An empty factory means the
// platform has no such piece.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "velm/media/display_source.hpp"
#include "velm/media/encoder_factory.hpp"
#include "velm/media/h264_decoder.hpp"
#include "velm/media/input_sink.hpp"
#include "velm/media/media_error.hpp"
#include "velm/media/presenter.hpp"
#include "velm/media/viewer_window.hpp"

namespace velm::media {

struct MediaPlatform {
  // Readies the calling thread for the platform's media and window calls (per-monitor DPI
  // awareness, COM and the media framework where the platform has them); called first on the
  // host media thread and on the viewer thread. Null: nothing to do. A failure ends the host
  // stream or the viewer with it.
  std::function<MediaResult<void>()> start_thread;
  // A source of displays, devices and captures, made on the thread that uses it.
  std::function<std::unique_ptr<DisplaySource>()> display_source;
  // Shared by every pipeline of a process: it remembers which backend works on which device.
  std::shared_ptr<EncoderFactory> encoder_factory;
  // Where a host stream injects the controller's input; made once per host stream.
  std::function<std::shared_ptr<InputSink>()> input_sink;
  // A shown top-level window of the given outer size, on the calling (viewer) thread.
  std::function<MediaResult<std::unique_ptr<ViewerWindow>>(std::string_view title, uint32_t width,
                                                           uint32_t height)>
      create_window;
  // A presenter on `device` for `window`'s client area.
  std::function<MediaResult<std::unique_ptr<Presenter>>(const GpuDevice& device,
                                                        ViewerWindow& window)>
      create_presenter;
  // A decoder on `device`.
  std::function<MediaResult<std::unique_ptr<H264Decoder>>(const GpuDevice& device)> create_decoder;
};

}  // namespace velm::media
