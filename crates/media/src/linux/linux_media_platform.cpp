#include "velm/media/linux/linux_media_platform.hpp"

#include <memory>
#include <string>
#include <utility>

#include "linux/libav_decoder.hpp"
#include "linux/libav_encoder_backends.hpp"
#include "linux/x11_display_source.hpp"
#include "linux/x11_presenter.hpp"
#include "linux/x11_viewer_window.hpp"
#include "linux/xtest_input_sink.hpp"

namespace velm::media {

MediaPlatform linux_media_platform(LinuxMediaConfig config) {
  using namespace linux_platform;
  const std::string x_display = std::move(config.x_display);
  MediaPlatform platform;
  // Nothing to ready per thread: each object opens the X connection of its own thread.
  platform.start_thread = [] { return MediaResult<void>(); };
  platform.display_source = [x_display] { return make_x11_display_source(x_display); };
  platform.encoder_factory = std::make_shared<EncoderFactory>(linux_encoder_backends());
  // Never null: a server without XTest gives a sink that logs why and sends nothing.
  platform.input_sink = [x_display] { return make_xtest_input_sink(x_display); };
  platform.create_window = [x_display](
                               std::string_view title, uint32_t width,
                               uint32_t height) -> MediaResult<std::unique_ptr<ViewerWindow>> {
    auto window = make_x11_viewer_window(x_display, title, width, height);
    if (!window) return velm::unexpected(std::move(window.error()));
    return std::unique_ptr<ViewerWindow>(std::move(*window));
  };
  platform.create_presenter = [](const GpuDevice&,
                                 ViewerWindow& window) -> MediaResult<std::unique_ptr<Presenter>> {
    auto presenter = make_x11_presenter(window);
    if (!presenter) return velm::unexpected(std::move(presenter.error()));
    return std::unique_ptr<Presenter>(std::move(*presenter));
  };
  platform.create_decoder = [](const GpuDevice&) { return make_ffmpeg_decoder(); };
  return platform;
}

}  // namespace velm::media
