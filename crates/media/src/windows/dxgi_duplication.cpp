#include "windows/dxgi_duplication.hpp"

#include <utility>

#include "velm/media/time_base.hpp"
#include "windows/d3d11_device.hpp"
#include "windows/dxgi_display_source.hpp"
#include "windows/platform_error.hpp"
#include "windows_rules/duplication_result.hpp"
#include "windows_rules/dxgi_pointer_shape.hpp"

namespace velm::media::windows_platform {
namespace {

using windows_rules::AcquireOutcome;

// Releases the acquired frame when the acquire returns, whatever it returns.
class FrameRelease {
 public:
  explicit FrameRelease(IDXGIOutputDuplication& duplication) : duplication_(duplication) {}
  FrameRelease(const FrameRelease&) = delete;
  FrameRelease& operator=(const FrameRelease&) = delete;
  ~FrameRelease() { (void)duplication_.ReleaseFrame(); }

 private:
  IDXGIOutputDuplication& duplication_;
};

MediaError source_lost() { return MediaError(MediaErrorCases::SourceLost{}); }

}  // namespace

DxgiDesktopDuplication::DxgiDesktopDuplication(GpuDevice device,
                                               DxgiOutputDuplicationRef duplication,
                                               std::unique_ptr<DxgiCapturedImage> image)
    : device_(std::move(device)), duplication_(std::move(duplication)), image_(std::move(image)) {}

uint32_t DxgiDesktopDuplication::width() const {
  return windows_rules::upright_size(image_->texture_width(), image_->texture_height(),
                                     image_->rotation())
      .width;
}

uint32_t DxgiDesktopDuplication::height() const {
  return windows_rules::upright_size(image_->texture_width(), image_->texture_height(),
                                     image_->rotation())
      .height;
}

MediaResult<std::optional<DesktopFrame>> DxgiDesktopDuplication::acquire(uint32_t timeout_ms) {
  DXGI_OUTDUPL_FRAME_INFO info{};
  DxgiResourceRef resource;
  const HRESULT acquired = duplication_->AcquireNextFrame(timeout_ms, &info, resource.put());
  switch (windows_rules::classify_acquire_result(static_cast<uint32_t>(acquired))) {
    case AcquireOutcome::Frame:
      break;
    case AcquireOutcome::TimedOut:
      return std::optional<DesktopFrame>();
    case AcquireOutcome::SourceLost:
      return velm::unexpected(source_lost());
    case AcquireOutcome::Failed:
      return velm::unexpected(platform_error("acquiring a desktop frame",
                                             "IDXGIOutputDuplication::AcquireNextFrame", acquired));
  }
  DesktopFrame frame;
  frame.capture_us = now_us();
  const FrameRelease release(*duplication_.get());

  if (info.LastPresentTime.QuadPart != 0 && resource) {
    D3D11Texture2DRef desktop;
    const HRESULT queried = resource.query(desktop);
    // The desktop image goes back before the frame is released, whatever happens.
    resource.reset();
    if (FAILED(queried)) {
      return velm::unexpected(platform_error("desktop texture", "QueryInterface", queried));
    }
    const auto* handles = static_cast<const D3D11DeviceHandles*>(device_.handle.get());
    handles->context->CopyResource(&image_->texture(), desktop.get());
    frame.image_changed = true;
  }
  resource.reset();

  if (info.LastMouseUpdateTime.QuadPart != 0) {
    PointerUpdate pointer;
    pointer.x = info.PointerPosition.Position.x;
    pointer.y = info.PointerPosition.Position.y;
    pointer.visible = info.PointerPosition.Visible != FALSE;
    if (info.PointerShapeBufferSize != 0) {
      shape_buffer_.assign(info.PointerShapeBufferSize, 0);
      UINT required = 0;
      DXGI_OUTDUPL_POINTER_SHAPE_INFO shape{};
      if (const HRESULT result = duplication_->GetFramePointerShape(
              static_cast<UINT>(shape_buffer_.size()), shape_buffer_.data(), &required, &shape);
          FAILED(result)) {
        if (windows_rules::classify_acquire_result(static_cast<uint32_t>(result)) ==
            AcquireOutcome::SourceLost) {
          return velm::unexpected(source_lost());
        }
        return velm::unexpected(platform_error(
            "reading the pointer shape", "IDXGIOutputDuplication::GetFramePointerShape", result));
      }
      pointer.shape = windows_rules::convert_dxgi_pointer_shape(
          windows_rules::DxgiPointerShapeInfo{shape.Type, shape.Width, shape.Height, shape.Pitch,
                                              shape.HotSpot.x, shape.HotSpot.y},
          shape_buffer_);
    }
    frame.pointer = std::move(pointer);
  }
  return std::optional<DesktopFrame>(std::move(frame));
}

MediaResult<std::unique_ptr<DxgiDesktopDuplication>> start_desktop_duplication(
    const CaptureDisplay& display, GpuDevice device) {
  auto display_handles = dxgi_handles(display);
  if (!display_handles) return velm::unexpected(std::move(display_handles.error()));
  auto device_handles = d3d11_handles(device);
  if (!device_handles) return velm::unexpected(std::move(device_handles.error()));
  ID3D11Device& d3d_device = *(*device_handles)->device.get();

  DxgiOutputDuplicationRef duplication;
  if (const HRESULT result =
          (*display_handles)->output->DuplicateOutput(&d3d_device, duplication.put());
      FAILED(result) || !duplication) {
    return velm::unexpected(platform_error("starting desktop duplication",
                                           "IDXGIOutput1::DuplicateOutput",
                                           FAILED(result) ? result : E_POINTER));
  }
  DXGI_OUTDUPL_DESC description{};
  duplication->GetDesc(&description);
  const uint32_t width = description.ModeDesc.Width;
  const uint32_t height = description.ModeDesc.Height;
  auto texture = create_texture(d3d_device, width, height, DXGI_FORMAT_B8G8R8A8_UNORM,
                                D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0);
  if (!texture) return velm::unexpected(std::move(texture.error()));
  auto image = std::make_unique<DxgiCapturedImage>(
      std::move(*texture), width, height,
      windows_rules::display_rotation_from_dxgi(static_cast<uint32_t>(description.Rotation)));
  return std::make_unique<DxgiDesktopDuplication>(std::move(device), std::move(duplication),
                                                  std::move(image));
}

}  // namespace velm::media::windows_platform
