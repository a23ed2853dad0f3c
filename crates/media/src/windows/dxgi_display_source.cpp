#include "windows/dxgi_display_source.hpp"

#include <memory>
#include <utility>

#include "windows/d3d11_device.hpp"
#include "windows/dxgi_duplication.hpp"
#include "windows/platform_error.hpp"
#include "windows/wide_strings.hpp"
#include "windows_rules/display_bounds.hpp"

namespace velm::media::windows_platform {
namespace {

// The outputs of one adapter that are attached to the desktop, appended to `displays`.
void append_outputs(const DxgiAdapter1Ref& adapter, std::vector<CaptureDisplay>& displays) {
  for (UINT index = 0;; ++index) {
    DxgiOutputRef output;
    if (FAILED(adapter->EnumOutputs(index, output.put())) || !output) return;
    DXGI_OUTPUT_DESC description{};
    if (FAILED(output->GetDesc(&description)) || !description.AttachedToDesktop) continue;
    auto handles = std::make_shared<DxgiDisplayHandles>();
    if (FAILED(output.query(handles->output))) continue;
    handles->adapter = adapter;

    const RECT& rectangle = description.DesktopCoordinates;
    const windows_rules::DisplayBounds bounds = windows_rules::display_bounds(
        rectangle.left, rectangle.top, rectangle.right, rectangle.bottom);
    CaptureDisplay display;
    display.name = narrow(description.DeviceName, std::size(description.DeviceName));
    display.x = bounds.x;
    display.y = bounds.y;
    display.width = bounds.width;
    display.height = bounds.height;
    display.id = static_cast<uint32_t>(displays.size());
    display.primary = bounds.primary;
    display.platform = std::move(handles);
    displays.push_back(std::move(display));
  }
}

class DxgiDisplaySource final : public DisplaySource {
 public:
  MediaResult<std::vector<CaptureDisplay>> enumerate_displays() override {
    return windows_platform::enumerate_displays();
  }

  MediaResult<GpuDevice> create_device(const CaptureDisplay& display) override {
    auto handles = dxgi_handles(display);
    if (!handles) return velm::unexpected(std::move(handles.error()));
    return create_d3d11_device(*(*handles)->adapter.get());
  }

  MediaResult<std::unique_ptr<DesktopDuplication>> start_duplication(const CaptureDisplay& display,
                                                                     GpuDevice device) override {
    auto duplication = start_desktop_duplication(display, std::move(device));
    if (!duplication) return velm::unexpected(std::move(duplication.error()));
    return std::unique_ptr<DesktopDuplication>(std::move(*duplication));
  }
};

}  // namespace

MediaResult<std::vector<CaptureDisplay>> enumerate_displays() {
  DxgiFactory1Ref factory;
  if (const HRESULT result = CreateDXGIFactory1(__uuidof(IDXGIFactory1), factory.put_void());
      FAILED(result) || !factory) {
    return velm::unexpected(platform_error("creating the DXGI factory", "CreateDXGIFactory1",
                                           FAILED(result) ? result : E_POINTER));
  }
  std::vector<CaptureDisplay> displays;
  for (UINT index = 0;; ++index) {
    DxgiAdapter1Ref adapter;
    if (FAILED(factory->EnumAdapters1(index, adapter.put())) || !adapter) break;
    DXGI_ADAPTER_DESC1 description{};
    if (FAILED(adapter->GetDesc1(&description))) continue;
    if ((description.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0) continue;
    append_outputs(adapter, displays);
  }
  return displays;
}

MediaResult<const DxgiDisplayHandles*> dxgi_handles(const CaptureDisplay& display) {
  const auto* handles = static_cast<const DxgiDisplayHandles*>(display.platform.get());
  if (handles == nullptr || !handles->adapter || !handles->output) {
    return velm::unexpected(unavailable("display output"));
  }
  return handles;
}

std::unique_ptr<DisplaySource> make_dxgi_display_source() {
  return std::make_unique<DxgiDisplaySource>();
}

}  // namespace velm::media::windows_platform
