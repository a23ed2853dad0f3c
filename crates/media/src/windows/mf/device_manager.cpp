#include "windows/mf/device_manager.hpp"

#include "windows/platform_error.hpp"

namespace velm::media::windows_platform {

MediaResult<MfDxgiDeviceManagerRef> bind_device_manager(IMFTransform& transform,
                                                        const D3D11DeviceHandles& device,
                                                        const std::string& giving_context) {
  UINT reset_token = 0;
  MfDxgiDeviceManagerRef manager;
  if (const HRESULT result = MFCreateDXGIDeviceManager(&reset_token, manager.put());
      FAILED(result)) {
    return velm::unexpected(
        platform_error("creating the DXGI device manager", "MFCreateDXGIDeviceManager", result));
  }
  if (!manager) return velm::unexpected(unavailable("device manager"));
  if (const HRESULT result = manager->ResetDevice(device.device.get(), reset_token);
      FAILED(result)) {
    return velm::unexpected(
        platform_error("binding the device manager", "IMFDXGIDeviceManager::ResetDevice", result));
  }
  if (const HRESULT result = transform.ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER,
                                                      reinterpret_cast<ULONG_PTR>(manager.get()));
      FAILED(result)) {
    return velm::unexpected(
        platform_error(giving_context, "IMFTransform::ProcessMessage(SET_D3D_MANAGER)", result));
  }
  return manager;
}

}  // namespace velm::media::windows_platform
