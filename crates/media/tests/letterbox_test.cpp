#include "velm/media/letterbox.hpp"

#include <gtest/gtest.h>

namespace velm::media {
namespace {

TEST(Letterbox, KeepsTheAspectRatioCentredInsideTheArea) {
  struct Case {
    uint32_t video_w, video_h, window_w, window_h;
    VideoRectangle expected;
  };
  const Case cases[] = {
      {1920, 1080, 1600, 960, {0, 30, 1600, 900}},   // bars above and below
      {1280, 1024, 1600, 960, {200, 0, 1200, 960}},  // bars left and right
      {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},  // exact fit
      {0, 0, 100, 50, {25, 0, 50, 50}},              // a 0 x 0 video counts as 1 x 1
      {1920, 1080, 1, 1, {0, 0, 1, 1}},              // 0.5625 rounds up to 1
      {3, 2, 0, 0, {0, 0, 0, 0}},                    // no area
      {4294967295u, 1, 4294967295u, 4294967295u, {0, 2147483647, 4294967295u, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(letterbox(c.video_w, c.video_h, c.window_w, c.window_h), c.expected)
        << c.video_w << "x" << c.video_h << " in " << c.window_w << "x" << c.window_h;
  }
}

}  // namespace
}  // namespace velm::media
