#include "velm/media/cursor_conversion.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

namespace velm::media {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(CursorConversion, PremultipliesStraightRgbaIntoBgra) {
  struct Case {
    const char* name;
    int32_t width, height;
    Bytes rgba;
    std::optional<Bytes> bgra;
  };
  const Case cases[] = {
      {"transparent pixel", 1, 1, {255, 128, 7, 0}, Bytes{0, 0, 0, 0}},
      {"opaque pixel keeps its colour", 1, 1, {10, 20, 30, 255}, Bytes{30, 20, 10, 255}},
      // 255 x 128 / 255 = 128; 200 x 128 / 255 = 100.4; 1 x 128 / 255 = 0.5: rounded down.
      {"half alpha rounds down", 1, 1, {255, 200, 1, 128}, Bytes{0, 100, 128, 128}},
      {"alpha 1", 1, 1, {254, 255, 0, 1}, Bytes{0, 1, 0, 1}},
      // Row order and pixel order are kept; surplus bytes are ignored.
      {"2 x 2 plus surplus",
       2,
       2,
       {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 255, 255, 255, 0, 99, 99},
       Bytes{3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 0, 0, 0, 0}},
      {"one byte short", 2, 1, {1, 2, 3, 255, 4, 5, 6}, std::nullopt},
      {"no bytes", 1, 1, {}, std::nullopt},
      {"zero width", 0, 1, {1, 2, 3, 4}, std::nullopt},
      {"zero height", 1, 0, {1, 2, 3, 4}, std::nullopt},
      {"negative width", -1, 1, {1, 2, 3, 4}, std::nullopt},
      {"negative height", 1, std::numeric_limits<int32_t>::min(), {1, 2, 3, 4}, std::nullopt},
      // Sizes whose byte count wraps to 4 or 0 in 32 bits.
      {"largest sizes",
       std::numeric_limits<int32_t>::max(),
       std::numeric_limits<int32_t>::max(),
       {1, 2, 3, 4},
       std::nullopt},
      {"65536 x 65536", 65536, 65536, {}, std::nullopt},
      {"32768 x 32768 with 4 bytes", 32768, 32768, {1, 2, 3, 4}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(premultiplied_bgra(c.width, c.height, c.rgba), c.bgra) << c.name;
  }
}

TEST(CursorConversion, EveryChannelStaysAtOrBelowAlpha) {
  // Premultiplied colour must never exceed its alpha, or the cursor blends wrongly.
  Bytes rgba;
  for (unsigned alpha = 0; alpha < 256; ++alpha) {
    for (const unsigned colour : {0u, 1u, 127u, 128u, 254u, 255u}) {
      rgba.insert(rgba.end(), {static_cast<uint8_t>(colour), static_cast<uint8_t>(colour),
                               static_cast<uint8_t>(colour), static_cast<uint8_t>(alpha)});
    }
  }
  const auto pixels = static_cast<int32_t>(rgba.size() / 4);
  const auto bgra = premultiplied_bgra(pixels, 1, rgba);
  ASSERT_TRUE(bgra);
  ASSERT_EQ(bgra->size(), rgba.size());
  for (size_t i = 0; i < bgra->size(); i += 4) {
    const unsigned colour = rgba[i];
    const unsigned alpha = rgba[i + 3];
    EXPECT_EQ((*bgra)[i + 3], alpha);
    EXPECT_EQ((*bgra)[i], colour * alpha / 255) << colour << " at alpha " << alpha;
    EXPECT_LE((*bgra)[i], alpha);
  }
}

}  // namespace
}  // namespace velm::media
