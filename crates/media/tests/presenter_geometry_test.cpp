#include "windows_rules/presenter_geometry.hpp"

#include <gtest/gtest.h>

namespace velm::media::windows_rules {
namespace {

constexpr int32_t kMax = 2147483647;

TEST(PresenterGeometry, LetterboxAndProcessorRectangles) {
  struct Case {
    const char* what;
    uint32_t video_w, video_h, surface_w, surface_h;
    PresentGeometry expected;
  };
  const Case cases[] = {
      {"bars above and below",
       1920,
       1080,
       1600,
       960,
       {{0, 30, 1600, 900}, {0, 0, 1920, 1080}, {0, 30, 1600, 930}}},
      {"bars left and right",
       1280,
       1024,
       1600,
       960,
       {{200, 0, 1200, 960}, {0, 0, 1280, 1024}, {200, 0, 1400, 960}}},
      // The decoder's 1920 x 1088 texture: only the stream's 1080 rows are read.
      {"a decoded texture taller than the stream",
       1920,
       1080,
       1920,
       1080,
       {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}}},
      {"a 0 x 0 video counts as 1 x 1",
       0,
       0,
       100,
       50,
       {{25, 0, 50, 50}, {0, 0, 1, 1}, {25, 0, 75, 50}}},
      {"an empty surface", 640, 480, 0, 0, {{0, 0, 0, 0}, {0, 0, 640, 480}, {0, 0, 0, 0}}},
      {"sides and edges beyond 2^31 - 1 are held",
       4294967295u,
       1,
       4294967295u,
       4294967295u,
       {{0, 2147483647, 4294967295u, 1}, {0, 0, kMax, 1}, {0, kMax, kMax, kMax}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(present_geometry(c.video_w, c.video_h, c.surface_w, c.surface_h), c.expected)
        << c.what;
  }
}

TEST(PresenterGeometry, SwapChainSidesAreAtLeastOne) {
  EXPECT_EQ(swap_chain_side(0), 1u);
  EXPECT_EQ(swap_chain_side(1), 1u);
  EXPECT_EQ(swap_chain_side(1600), 1600u);
}

}  // namespace
}  // namespace velm::media::windows_rules
