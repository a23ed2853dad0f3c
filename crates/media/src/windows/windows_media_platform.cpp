#include "velm/media/windows/windows_media_platform.hpp"

#include <memory>
#include <utility>

#include "windows/d3d11_presenter.hpp"
#include "windows/dxgi_display_source.hpp"
#include "windows/media_startup.hpp"
#include "windows/mf/mf_encoder_backend.hpp"
#include "windows/mf/mf_h264_decoder.hpp"
#include "windows/send_input_sink.hpp"
#include "windows/win32_viewer_window.hpp"

namespace velm::media {

MediaPlatform windows_media_platform() {
  using namespace windows_platform;
  MediaPlatform platform;
  platform.start_thread = []() -> MediaResult<void> {
    enable_per_monitor_dpi();
    return start_media_foundation();
  };
  platform.display_source = [] { return make_dxgi_display_source(); };
  platform.encoder_factory = std::make_shared<EncoderFactory>(windows_encoder_backends());
  platform.input_sink = [] { return make_send_input_sink(); };
  platform.create_window = [](std::string_view title, uint32_t width,
                              uint32_t height) -> MediaResult<std::unique_ptr<ViewerWindow>> {
    auto window = create_viewer_window(title, width, height);
    if (!window) return velm::unexpected(std::move(window.error()));
    return std::unique_ptr<ViewerWindow>(std::move(*window));
  };
  platform.create_presenter = [](const GpuDevice& device,
                                 ViewerWindow& window) -> MediaResult<std::unique_ptr<Presenter>> {
    auto presenter = create_swap_chain(device, window);
    if (!presenter) return velm::unexpected(std::move(presenter.error()));
    return std::unique_ptr<Presenter>(std::move(*presenter));
  };
  platform.create_decoder =
      [](const GpuDevice& device) -> MediaResult<std::unique_ptr<H264Decoder>> {
    auto decoder = create_h264_decoder(device);
    if (!decoder) return velm::unexpected(std::move(decoder.error()));
    return std::unique_ptr<H264Decoder>(std::move(*decoder));
  };
  return platform;
}

}  // namespace velm::media
