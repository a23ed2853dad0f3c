// Sizes that the host's packetiser and the viewer's reassembler agree on, so that the host
// never sends a frame the viewer cannot take.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velm/proto/media_datagram.hpp"

namespace velm::media {

// The most data packets one frame may have; the reassembler ignores frames announcing more.
inline constexpr uint16_t kMaxVideoFramePackets = 4096;
// The longest fragment; the reassembler ignores longer ones, which caps each slot at
// kMaxVideoFramePackets x kMaxVideoFragment bytes whatever a peer announces.
inline constexpr size_t kMaxVideoFragment = 1400;

// Datagram sizes the packetiser uses: the default without a known maximum, and the clamp.
inline constexpr size_t kDefaultVideoDatagramSize = 1200;
inline constexpr size_t kMinVideoDatagramSize = 256;
inline constexpr size_t kMaxVideoDatagramSize = 1400;
// The media header and the video packet header in front of every fragment.
inline constexpr size_t kVideoDatagramOverhead =
    proto::kMediaHeaderSize + proto::kVideoPacketHeaderSize;

static_assert(kMaxVideoDatagramSize - kVideoDatagramOverhead <= kMaxVideoFragment);

}  // namespace velm::media
