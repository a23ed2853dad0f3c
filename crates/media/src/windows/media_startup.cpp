#include "windows/media_startup.hpp"

#include "windows/platform_error.hpp"
#include "windows/win_compat.h"

namespace velm::media::windows_platform {

// The Media Foundation version the layer is written against (MF_VERSION of Windows 7 and
// later).
constexpr ULONG kMediaFoundationVersion = 0x00020070;

MediaResult<void> start_media_foundation() {
  (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (const HRESULT result = MFStartup(kMediaFoundationVersion, MFSTARTUP_FULL); FAILED(result)) {
    return velm::unexpected(platform_error("starting Media Foundation", "MFStartup", result));
  }
  return {};
}

void enable_per_monitor_dpi() {
  if (const auto set_awareness = load_set_process_dpi_awareness_context()) {
    (void)set_awareness(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  }
}

}  // namespace velm::media::windows_platform
