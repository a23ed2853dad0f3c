#include "velm/stream/host/host_settings.hpp"

#include <algorithm>
#include <limits>

namespace velm::stream {

HostSettings settings_for_quality(const HostSettings& base, proto::QualityPreference::Value mode) {
  HostSettings settings = base;
  switch (mode) {
    case proto::QualityPreference::Unspecified:
    case proto::QualityPreference::Auto:
      break;
    case proto::QualityPreference::BestQuality:
      settings.bitrate_bps = base.bitrate_bps >= 2'147'483'648u
                                 ? std::numeric_limits<uint32_t>::max()
                                 : base.bitrate_bps * 2;
      break;
    case proto::QualityPreference::BestSpeed:
      settings.bitrate_bps = base.bitrate_bps / 2;
      settings.max_pixels =
          std::min(base.max_pixels.value_or(kBestSpeedMaxPixels), kBestSpeedMaxPixels);
      break;
    default:
      // Outside numbers are mapped to Unspecified before they get here (quality_mode).
      break;
  }
  return settings;
}

}  // namespace velm::stream
