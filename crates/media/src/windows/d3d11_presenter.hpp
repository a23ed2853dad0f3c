// The viewer's presenter: a flip-model swap chain on the viewer window, into whose back
// buffer the video processor converts, scales and letterboxes each decoded NV12 picture.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "velm/media/presenter.hpp"
#include "velm/media/viewer_window.hpp"
#include "windows/com_handles.hpp"
#include "windows/video_processor.hpp"
#include "windows_rules/input_view_cache.hpp"

namespace velm::media::windows_platform {

class D3D11Presenter final : public Presenter {
 public:
  D3D11Presenter(GpuDevice device, DxgiSwapChain1Ref swap_chain, uint32_t width, uint32_t height);

  // Error: "resizing the swap chain"; the old size then stays.
  MediaResult<void> resize(uint32_t width, uint32_t height) override;
  // Errors: Unavailable "a decoded picture of this platform", the video processor's,
  // "swap chain buffer", "converting a frame". A failed Present is ignored.
  MediaResult<void> present(const DecodedFrame& frame, uint32_t video_width,
                            uint32_t video_height) override;
  VideoRectangle video_rectangle() const override { return rectangle_; }

 private:
  void drop_views();

  GpuDevice device_;
  const D3D11DeviceHandles* handles_;  // owned by device_
  DxgiSwapChain1Ref swap_chain_;
  uint32_t width_;
  uint32_t height_;
  std::optional<VideoProcessor> processor_;
  D3D11VideoProcessorOutputViewRef back_buffer_view_;
  // A view holds a reference to its texture, so a texture's address stays its identity for as
  // long as its view is cached.
  windows_rules::InputViewCache<std::pair<ID3D11Texture2D*, uint32_t>,
                                D3D11VideoProcessorInputViewRef>
      input_views_;
  VideoRectangle rectangle_;
};

// A presenter on `device` for `window`, which must be this platform's viewer window: a swap
// chain of the client area's size (each at least 1). Errors: Unavailable "a viewer window of
// this platform", "creating the DXGI factory", "creating the swap chain".
MediaResult<std::unique_ptr<D3D11Presenter>> create_swap_chain(const GpuDevice& device,
                                                               ViewerWindow& window);

}  // namespace velm::media::windows_platform
