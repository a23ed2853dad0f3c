// The remote pointer's image as a cursor bitmap: straight-alpha RGBA rows in, premultiplied
// BGRA rows out (the platform's cursor colour format).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velm::media {

// width x height x 4 bytes of premultiplied BGRA, top row first: each colour channel is
// channel x alpha / 255 rounded down, alpha unchanged. Nothing when width or height is not
// positive or `rgba` holds fewer than width x height x 4 bytes (sizes worked out in 64 bits;
// surplus bytes are ignored). Allocates at most `rgba.size()` bytes, so a caller that caps
// the image caps the allocation.
std::optional<std::vector<uint8_t>> premultiplied_bgra(int32_t width, int32_t height,
                                                       std::span<const uint8_t> rgba);

}  // namespace velm::media
