// Seam: the displays of the desktop and the GPU device of a display's adapter. One platform
// folder implements it; tests use FakeDisplaySource.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velm/media/media_error.hpp"

namespace velm::media {

class DesktopDuplication;

// One display of the desktop, in desktop coordinates.
struct CaptureDisplay {
  std::string name;  // the output's device name
  int32_t x = 0;     // top-left corner on the virtual desktop
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t id = 0;       // running index over the displays of one enumeration, from 0
  bool primary = false;  // its top-left corner is (0, 0)
  // The platform's own objects (adapter and output); shared by copies.
  std::shared_ptr<void> platform;
};

// A locally unique adapter identifier.
struct AdapterLuid {
  uint32_t low = 0;
  int32_t high = 0;
  friend bool operator==(const AdapterLuid&, const AdapterLuid&) = default;
};

// A GPU device on one adapter, with the facts about the adapter. Copies share the device.
struct GpuDevice {
  static constexpr uint32_t kVendorNvidia = 0x10DE;
  static constexpr uint32_t kVendorIntel = 0x8086;
  static constexpr uint32_t kVendorAmd = 0x1002;
  static constexpr uint32_t kVendorAmdAlternative = 0x1022;

  std::string name;  // the adapter's description
  uint32_t vendor_id = 0;
  AdapterLuid luid;
  std::shared_ptr<void> handle;  // the platform's device
};

// Owned by one thread at a time (the host media thread or the viewer thread).
class DisplaySource {
 public:
  virtual ~DisplaySource() = default;

  // Every display attached to the desktop, in the platform's order, `id` counting from 0. May
  // be empty; an error only when the platform cannot be asked at all.
  virtual MediaResult<std::vector<CaptureDisplay>> enumerate_displays() = 0;

  // A device on the adapter of `display`.
  virtual MediaResult<GpuDevice> create_device(const CaptureDisplay& display) = 0;

  // Starts capturing `display` with `device`, which the duplication takes over.
  virtual MediaResult<std::unique_ptr<DesktopDuplication>> start_duplication(
      const CaptureDisplay& display, GpuDevice device) = 0;
};

}  // namespace velm::media
