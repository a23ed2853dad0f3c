#include "linux/memory_bgrx_image.hpp"

namespace velm::media::linux_platform {

void draw_desktop_like(MemoryBgrxImage& image, uint32_t seed) {
  const uint32_t width = image.width();
  const uint32_t height = image.height();
  // A pale background with a title bar and a side panel, like a desktop with one window.
  image.fill(236, 236, 232);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      if (y < height / 16) {
        image.set_pixel(x, y, 40, 70, static_cast<uint8_t>(120 + (x * 100) / (width + 1)));
      } else if (x < width / 6) {
        image.set_pixel(x, y, 52, 56, 64);
      }
    }
  }
  // Lines of text: glyphs of one-pixel strokes (stems, bars, a bowl), words and ragged line
  // ends, a blank line now and then; the content varies with the seed.
  uint32_t state = 2463534242u ^ (seed * 2654435761u + 1);
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  const uint32_t left = width / 6 + 12;
  for (uint32_t line = height / 16 + 8; line + 12 < height; line += 18) {
    if (next() % 5 == 0) continue;
    const uint32_t end = left + (width - left) * (40 + next() % 50) / 100;
    uint32_t x = left;
    while (x + 8 < end) {
      if (next() % 6 == 0) {  // a space between words
        x += 5;
        continue;
      }
      const uint32_t shape = next();
      const uint32_t glyph = 5 + shape % 3;
      const uint32_t top = (shape >> 3) & 1u ? 0 : 3;  // ascender or x-height
      for (uint32_t gy = top; gy < 11; ++gy) {
        if ((shape >> 4) & 1u) image.set_pixel(x, line + gy, 24, 24, 28);
        if ((shape >> 5) & 1u) image.set_pixel(x + glyph - 1, line + gy, 24, 24, 28);
      }
      for (uint32_t gx = 0; gx < glyph; ++gx) {
        if ((shape >> 6) & 1u) image.set_pixel(x + gx, line + 3, 24, 24, 28);
        if ((shape >> 7) & 1u) image.set_pixel(x + gx, line + 10, 24, 24, 28);
        if ((shape >> 8) & 1u) image.set_pixel(x + gx, line + 6, 24, 24, 28);
      }
      x += glyph + 2;
    }
  }
}

}  // namespace velm::media::linux_platform
