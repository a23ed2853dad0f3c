// The displays of an X server (its XRandR monitors) and the GPU device beside them, as the
// media core's DisplaySource.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velm/media/display_source.hpp"

namespace velm::media::linux_platform {

// What a CaptureDisplay of this platform carries in `platform`: the server to capture from.
struct X11DisplayPlatform {
  std::string x_display;
};

// Marks `primary` on `displays`: the server's own primary mark when any display carries it
// (`marked` holds those marks in the same order), otherwise every display whose top-left corner
// is (0, 0).
void apply_primary_rule(std::vector<CaptureDisplay>& displays, const std::vector<bool>& marked);

// The first DRM render node under `dev_dri` (renderD128, renderD129, ... in number order), with
// the device's name and PCI vendor read from `sysfs_drm` (<sysfs_drm>/<node>/device/vendor);
// a software device with vendor 0 when there is none.
GpuDevice find_gpu_device(const std::filesystem::path& dev_dri,
                          const std::filesystem::path& sysfs_drm);

// A DisplaySource over the X server `x_display` (empty: $DISPLAY). The connection is opened on
// the thread that first uses the source.
std::unique_ptr<DisplaySource> make_x11_display_source(std::string x_display);

}  // namespace velm::media::linux_platform
