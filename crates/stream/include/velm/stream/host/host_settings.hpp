// The settings of one host stream, and how the controller's quality choice changes them.
#pragma once

#include <cstdint>
#include <optional>

#include "velm/proto/in_session.pb.h"

namespace velm::stream {

struct HostSettings {
  std::optional<uint32_t> display;     // the display_id to stream; none: the first primary
  std::optional<uint32_t> max_pixels;  // cap on encoded width x height; none: the adapter rule
  uint32_t fps = 60;
  uint32_t bitrate_bps = 16'000'000;
  friend bool operator==(const HostSettings&, const HostSettings&) = default;
};

// The pixel cap of the BestSpeed choice.
inline constexpr uint32_t kBestSpeedMaxPixels = 1'024'000;

// The settings for `mode`, always derived from the stream's first settings `base`:
// Unspecified and Auto keep them, BestQuality doubles the bit rate (saturating), BestSpeed
// halves it and caps the size at 1,024,000 pixels (or the base's smaller cap).
HostSettings settings_for_quality(const HostSettings& base, proto::QualityPreference::Value mode);

}  // namespace velm::stream
