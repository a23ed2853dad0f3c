// The size at which the host encodes a captured display.
#pragma once

#include <cstdint>
#include <optional>

namespace velm::stream {

// The pixel budget of adapters whose encoders do not take larger pictures (1920 x 1200), and
// of a second encoder creation after one failed without a budget.
inline constexpr uint32_t kDefaultPixelBudget = 2'304'000;

struct EncodedSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const EncodedSize&, const EncodedSize&) = default;
};

// The budget on width x height: `max_pixels` when set, else kDefaultPixelBudget on an Intel
// adapter (vendor 0x8086), else none.
std::optional<uint32_t> pixel_budget(uint32_t vendor_id, std::optional<uint32_t> max_pixels);

// A capture of `width` x `height` scaled uniformly to fit `budget` (when it exceeds it), each
// side truncated to an even number and at least 2; without a budget, or within it, each side
// with its lowest bit cleared (a 1-pixel side gives 0, which the encoder refuses).
EncodedSize encoded_size(uint32_t width, uint32_t height, std::optional<uint32_t> budget);

}  // namespace velm::stream
