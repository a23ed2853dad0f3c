#include "windows/d3d11_device.hpp"

#include <array>
#include <memory>
#include <utility>

#include "windows/platform_error.hpp"
#include "windows/wide_strings.hpp"

namespace velm::media::windows_platform {

MediaResult<GpuDevice> create_d3d11_device(IDXGIAdapter1& adapter) {
  constexpr std::array kFeatureLevels = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
  auto handles = std::make_shared<D3D11DeviceHandles>();
  if (const HRESULT result = D3D11CreateDevice(
          &adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr,
          D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT,
          kFeatureLevels.data(), static_cast<UINT>(kFeatureLevels.size()), D3D11_SDK_VERSION,
          handles->device.put(), nullptr, handles->context.put());
      FAILED(result)) {
    return velm::unexpected(
        platform_error("creating the D3D11 device", "D3D11CreateDevice", result));
  }
  if (!handles->device) return velm::unexpected(unavailable("D3D11 device"));
  if (!handles->context) return velm::unexpected(unavailable("D3D11 context"));

  // The encoder and decoder transforms use the device from threads of their own.
  D3D11MultithreadRef multithread;
  if (const HRESULT result = handles->context.query(multithread); FAILED(result)) {
    return velm::unexpected(platform_error("ID3D11Multithread", "QueryInterface", result));
  }
  multithread->SetMultithreadProtected(TRUE);

  DXGI_ADAPTER_DESC1 description{};
  if (const HRESULT result = adapter.GetDesc1(&description); FAILED(result)) {
    return velm::unexpected(
        platform_error("reading the adapter description", "IDXGIAdapter1::GetDesc1", result));
  }
  GpuDevice device;
  device.name = narrow(description.Description, std::size(description.Description));
  device.vendor_id = description.VendorId;
  device.luid = AdapterLuid{static_cast<uint32_t>(description.AdapterLuid.LowPart),
                            static_cast<int32_t>(description.AdapterLuid.HighPart)};
  device.handle = std::move(handles);
  return device;
}

MediaResult<const D3D11DeviceHandles*> d3d11_handles(const GpuDevice& device) {
  const auto* handles = static_cast<const D3D11DeviceHandles*>(device.handle.get());
  if (handles == nullptr || !handles->device || !handles->context) {
    return velm::unexpected(unavailable("D3D11 device"));
  }
  return handles;
}

MediaResult<D3D11Texture2DRef> create_texture(ID3D11Device& device, uint32_t width, uint32_t height,
                                              DXGI_FORMAT format, UINT bind_flags,
                                              UINT misc_flags) {
  D3D11_TEXTURE2D_DESC description{};
  description.Width = width;
  description.Height = height;
  description.MipLevels = 1;
  description.ArraySize = 1;
  description.Format = format;
  description.SampleDesc.Count = 1;
  description.Usage = D3D11_USAGE_DEFAULT;
  description.BindFlags = bind_flags;
  description.CPUAccessFlags = 0;
  description.MiscFlags = misc_flags;
  D3D11Texture2DRef texture;
  if (const HRESULT result = device.CreateTexture2D(&description, nullptr, texture.put());
      FAILED(result)) {
    return velm::unexpected(
        platform_error("creating a texture", "ID3D11Device::CreateTexture2D", result));
  }
  if (!texture) {
    return velm::unexpected(
        platform_error("creating a texture", "ID3D11Device::CreateTexture2D", E_POINTER));
  }
  return texture;
}

}  // namespace velm::media::windows_platform
