#include "velm/media/cursor_conversion.hpp"

namespace velm::media {

std::optional<std::vector<uint8_t>> premultiplied_bgra(int32_t width, int32_t height,
                                                       std::span<const uint8_t> rgba) {
  if (width <= 0 || height <= 0) return std::nullopt;
  // Below 2^31 x 2^31 x 4 = 2^64, so the product cannot wrap in 64 bits.
  const uint64_t bytes = uint64_t{static_cast<uint32_t>(width)} * static_cast<uint32_t>(height) * 4;
  if (rgba.size() < bytes) return std::nullopt;

  std::vector<uint8_t> bgra(static_cast<size_t>(bytes));
  for (size_t i = 0; i < bgra.size(); i += 4) {
    const unsigned red = rgba[i];
    const unsigned green = rgba[i + 1];
    const unsigned blue = rgba[i + 2];
    const unsigned alpha = rgba[i + 3];
    bgra[i] = static_cast<uint8_t>(blue * alpha / 255);
    bgra[i + 1] = static_cast<uint8_t>(green * alpha / 255);
    bgra[i + 2] = static_cast<uint8_t>(red * alpha / 255);
    bgra[i + 3] = static_cast<uint8_t>(alpha);
  }
  return bgra;
}

}  // namespace velm::media
