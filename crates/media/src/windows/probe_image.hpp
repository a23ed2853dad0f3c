// The fixed picture an encoder backend is proven with.
#pragma once

#include <cstdint>

#include "velm/media/media_error.hpp"
#include "windows/com_handles.hpp"

namespace velm::media::windows_platform {

// A BGRA texture (render target and shader resource, like the capture's) of width x height
// holding a desktop-like picture: a light background, a dark title bar and a coloured block.
// Error: "creating a texture".
MediaResult<D3D11Texture2DRef> create_probe_texture(ID3D11Device& device, uint32_t width,
                                                    uint32_t height);

}  // namespace velm::media::windows_platform
