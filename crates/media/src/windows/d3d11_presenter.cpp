#include "windows/d3d11_presenter.hpp"

#include <algorithm>

#include "windows/mf/mf_h264_decoder.hpp"
#include "windows/platform_error.hpp"
#include "windows/win32_viewer_window.hpp"
#include "windows_rules/presenter_geometry.hpp"

namespace velm::media::windows_platform {
namespace {

// The processor's rate for presenting; the swap chain does not wait for the display.
constexpr uint32_t kPresentFps = 60;
// The bars' colour: a dark warm grey.
constexpr D3D11_VIDEO_COLOR_RGBA kBackground{0.055f, 0.047f, 0.039f, 1.0f};

RECT to_rect(const windows_rules::EdgeRect& edges) {
  return RECT{edges.left, edges.top, edges.right, edges.bottom};
}

// The factory that made the device's adapter: a swap chain must come from it. A new factory
// when the device does not tell.
MediaResult<DxgiFactory2Ref> device_factory(const D3D11DeviceHandles& handles) {
  ComRef<IDXGIDevice> dxgi_device;
  ComRef<IDXGIAdapter> adapter;
  DxgiFactory2Ref factory;
  if (SUCCEEDED(handles.device.query(dxgi_device)) &&
      SUCCEEDED(dxgi_device->GetAdapter(adapter.put())) && adapter &&
      SUCCEEDED(adapter->GetParent(__uuidof(IDXGIFactory2), factory.put_void())) && factory) {
    return factory;
  }
  if (const HRESULT result = CreateDXGIFactory1(__uuidof(IDXGIFactory2), factory.put_void());
      FAILED(result) || !factory) {
    return velm::unexpected(platform_error("creating the DXGI factory", "CreateDXGIFactory1",
                                           FAILED(result) ? result : E_POINTER));
  }
  return factory;
}

}  // namespace

D3D11Presenter::D3D11Presenter(GpuDevice device, DxgiSwapChain1Ref swap_chain, uint32_t width,
                               uint32_t height)
    : device_(std::move(device)),
      handles_(static_cast<const D3D11DeviceHandles*>(device_.handle.get())),
      swap_chain_(std::move(swap_chain)),
      width_(width),
      height_(height) {}

void D3D11Presenter::drop_views() {
  back_buffer_view_.reset();
  input_views_.clear();
}

MediaResult<void> D3D11Presenter::resize(uint32_t width, uint32_t height) {
  width = windows_rules::swap_chain_side(width);
  height = windows_rules::swap_chain_side(height);
  if (width == width_ && height == height_) return {};
  // Every reference to a back buffer must be gone before ResizeBuffers.
  drop_views();
  processor_.reset();
  if (const HRESULT result = swap_chain_->ResizeBuffers(0, width, height, DXGI_FORMAT_UNKNOWN, 0);
      FAILED(result)) {
    return velm::unexpected(
        platform_error("resizing the swap chain", "IDXGISwapChain1::ResizeBuffers", result));
  }
  width_ = width;
  height_ = height;
  return {};
}

MediaResult<void> D3D11Presenter::present(const DecodedFrame& frame, uint32_t video_width,
                                          uint32_t video_height) {
  const auto* picture = dynamic_cast<const MfDecodedPicture*>(frame.picture.get());
  if (picture == nullptr)
    return velm::unexpected(unavailable("a decoded picture of this platform"));

  if (!processor_ || processor_->input_width != frame.width ||
      processor_->input_height != frame.height) {
    auto made = create_video_processor(*handles_, frame.width, frame.height, width_, height_,
                                       kPresentFps, ProcessorDirection::FromNv12);
    if (!made) return velm::unexpected(std::move(made.error()));
    processor_ = std::move(*made);
    drop_views();
  }

  if (!back_buffer_view_) {
    D3D11Texture2DRef back_buffer;
    if (const HRESULT result =
            swap_chain_->GetBuffer(0, __uuidof(ID3D11Texture2D), back_buffer.put_void());
        FAILED(result) || !back_buffer) {
      return velm::unexpected(platform_error("swap chain buffer", "IDXGISwapChain1::GetBuffer",
                                             FAILED(result) ? result : E_POINTER));
    }
    auto view = create_output_view(*processor_, *back_buffer.get());
    if (!view) return velm::unexpected(std::move(view.error()));
    back_buffer_view_ = std::move(*view);
  }

  auto input_view = input_views_.find_or_make(
      std::make_pair(&picture->texture(), picture->subresource()),
      [&] { return create_input_view(*processor_, picture->texture(), picture->subresource()); });
  if (!input_view) return velm::unexpected(std::move(input_view.error()));

  // The decoder's texture may be taller than the picture (1088 rows for 1080): only the
  // picture's own pixels are shown.
  const windows_rules::PresentGeometry geometry =
      windows_rules::present_geometry(video_width, video_height, width_, height_);
  rectangle_ = geometry.video;
  ID3D11VideoContext& context = *processor_->video_context.get();
  ID3D11VideoProcessor* processor = processor_->processor.get();
  const RECT source = to_rect(geometry.source);
  const RECT destination = to_rect(geometry.destination);
  context.VideoProcessorSetStreamSourceRect(processor, 0, TRUE, &source);
  context.VideoProcessorSetStreamDestRect(processor, 0, TRUE, &destination);
  D3D11_VIDEO_COLOR background{};
  background.RGBA = kBackground;
  context.VideoProcessorSetOutputBackgroundColor(processor, FALSE, &background);

  if (auto converted = convert_frame(*processor_, *(*input_view)->get(), *back_buffer_view_.get());
      !converted) {
    return converted;
  }
  (void)swap_chain_->Present(0, 0);
  return {};
}

MediaResult<std::unique_ptr<D3D11Presenter>> create_swap_chain(const GpuDevice& device,
                                                               ViewerWindow& window) {
  auto* win32_window = dynamic_cast<Win32ViewerWindow*>(&window);
  if (win32_window == nullptr) {
    return velm::unexpected(unavailable("a viewer window of this platform"));
  }
  auto handles = d3d11_handles(device);
  if (!handles) return velm::unexpected(std::move(handles.error()));

  RECT client{};
  if (!GetClientRect(win32_window->hwnd(), &client)) client = RECT{};
  const uint32_t width = windows_rules::swap_chain_side(
      static_cast<uint32_t>(std::max<LONG>(client.right - client.left, 0)));
  const uint32_t height = windows_rules::swap_chain_side(
      static_cast<uint32_t>(std::max<LONG>(client.bottom - client.top, 0)));

  auto factory = device_factory(**handles);
  if (!factory) return velm::unexpected(std::move(factory.error()));
  DXGI_SWAP_CHAIN_DESC1 description{};
  description.Width = width;
  description.Height = height;
  description.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  description.Stereo = FALSE;
  description.SampleDesc.Count = 1;
  description.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  description.BufferCount = 2;
  description.Scaling = DXGI_SCALING_STRETCH;
  description.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
  description.AlphaMode = DXGI_ALPHA_MODE_IGNORE;
  description.Flags = 0;
  DxgiSwapChain1Ref swap_chain;
  if (const HRESULT result =
          (*factory)->CreateSwapChainForHwnd((*handles)->device.get(), win32_window->hwnd(),
                                             &description, nullptr, nullptr, swap_chain.put());
      FAILED(result) || !swap_chain) {
    return velm::unexpected(platform_error("creating the swap chain",
                                           "IDXGIFactory2::CreateSwapChainForHwnd",
                                           FAILED(result) ? result : E_POINTER));
  }
  return std::make_unique<D3D11Presenter>(device, std::move(swap_chain), width, height);
}

}  // namespace velm::media::windows_platform
