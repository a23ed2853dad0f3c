// The hardware H.264 encoder of Media Foundation as the platform's only encoder backend: the
// adapter's encoder transform, configured for low latency and bound to the capture's device,
// and the video processor that converts the capture into its ring of NV12 textures.
#pragma once

#include <memory>
#include <vector>

#include "velm/media/encoder_factory.hpp"
#include "windows/com_handles.hpp"

namespace velm::media::windows_platform {

// The chosen encoder transform, not yet activated.
struct ChosenEncoder {
  MfActivateRef activate;
  std::string name;  // its friendly name; empty when unreadable
};

// The adapter's hardware H.264 encoder: the first one MFTEnum2 lists for `device`'s LUID,
// else, among every hardware encoder MFTEnumEx lists, the first whose friendly name holds the
// vendor's word. Errors: "starting Media Foundation", "creating attributes", Unavailable
// "attributes", "adapter attribute", "enumerating hardware encoders", Unavailable "no
// hardware H.264 encoder on {} (found: {})".
MediaResult<ChosenEncoder> choose_encoder_transform(const GpuDevice& device);

// The backend list of this platform for the EncoderFactory.
std::vector<std::unique_ptr<EncoderBackend>> windows_encoder_backends();

}  // namespace velm::media::windows_platform
