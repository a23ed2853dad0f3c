// The DXGI device manager that binds a Media Foundation transform to a Direct3D 11 device.
#pragma once

#include <string>

#include "velm/media/media_error.hpp"
#include "windows/com_handles.hpp"
#include "windows/d3d11_device.hpp"

namespace velm::media::windows_platform {

// A manager holding `device`, handed to `transform` with MFT_MESSAGE_SET_D3D_MANAGER.
// Errors: "creating the DXGI device manager", Unavailable "device manager", "binding the
// device manager", and `giving_context` for the message.
MediaResult<MfDxgiDeviceManagerRef> bind_device_manager(IMFTransform& transform,
                                                        const D3D11DeviceHandles& device,
                                                        const std::string& giving_context);

}  // namespace velm::media::windows_platform
