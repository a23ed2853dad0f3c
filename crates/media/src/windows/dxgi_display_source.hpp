// The displays of the desktop through DXGI, and the DisplaySource of this platform over them.
#pragma once

#include <memory>
#include <vector>

#include "velm/media/display_source.hpp"
#include "windows/com_handles.hpp"

namespace velm::media::windows_platform {

// What a CaptureDisplay of this platform holds in `platform`.
struct DxgiDisplayHandles {
  DxgiAdapter1Ref adapter;
  DxgiOutput1Ref output;
};

// Every output attached to the desktop of every hardware adapter, in DXGI's order; software
// adapters, detached outputs and outputs without IDXGIOutput1 are skipped and take no id.
// Error: "creating the DXGI factory".
MediaResult<std::vector<CaptureDisplay>> enumerate_displays();

// The DXGI handles of a display of this platform; Unavailable "display output" otherwise.
MediaResult<const DxgiDisplayHandles*> dxgi_handles(const CaptureDisplay& display);

// The DisplaySource of this platform: enumerate_displays, create_d3d11_device on the
// display's adapter, start_desktop_duplication.
std::unique_ptr<DisplaySource> make_dxgi_display_source();

}  // namespace velm::media::windows_platform
