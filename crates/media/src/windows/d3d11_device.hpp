// The Direct3D 11 device of an adapter as the platform's GpuDevice, and the 2-D textures the
// layer makes on it.
#pragma once

#include <cstdint>

#include "velm/media/display_source.hpp"
#include "velm/media/media_error.hpp"
#include "windows/com_handles.hpp"

namespace velm::media::windows_platform {

// What a GpuDevice of this platform holds in `handle`: the device and its immediate context,
// shared by copies of the GpuDevice.
struct D3D11DeviceHandles {
  D3D11DeviceRef device;
  D3D11DeviceContextRef context;  // multithread-protected
};

// A device on `adapter` (feature level 11_1 or 11_0, BGRA and video support) with its
// multithread protection on, and the adapter's description, vendor and LUID. Errors:
// "creating the D3D11 device", Unavailable "D3D11 device" / "D3D11 context",
// "ID3D11Multithread", "reading the adapter description".
MediaResult<GpuDevice> create_d3d11_device(IDXGIAdapter1& adapter);

// The device handles of a GpuDevice of this platform; Unavailable "D3D11 device" for one
// without (a GpuDevice of another platform or a default-made one).
MediaResult<const D3D11DeviceHandles*> d3d11_handles(const GpuDevice& device);

// A 2-D texture of one mip level, one array slice and one sample, default usage, no CPU
// access and no initial data. Error: "creating a texture".
MediaResult<D3D11Texture2DRef> create_texture(ID3D11Device& device, uint32_t width, uint32_t height,
                                              DXGI_FORMAT format, UINT bind_flags, UINT misc_flags);

}  // namespace velm::media::windows_platform
