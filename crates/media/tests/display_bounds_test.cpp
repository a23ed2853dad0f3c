#include "windows_rules/display_bounds.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace velm::media::windows_rules {
namespace {

TEST(DisplayBounds, SizeFromTheDesktopRectangleAndPrimaryAtTheOrigin) {
  struct Case {
    const char* what;
    int32_t left, top, right, bottom;
    DisplayBounds bounds;
  };
  const Case cases[] = {
      {"primary", 0, 0, 2560, 1440, {0, 0, 2560, 1440, true}},
      {"left of the primary", -1920, 0, 0, 1200, {-1920, 0, 1920, 1200, false}},
      {"above, origin column", 0, -1080, 1920, 0, {0, -1080, 1920, 1080, false}},
      {"on the x axis only", 2560, 0, 4480, 1080, {2560, 0, 1920, 1080, false}},
      {"inverted rectangle", 100, 100, 50, 40, {100, 100, 0, 0, false}},
      {"empty at the origin", 0, 0, 0, 0, {0, 0, 0, 0, true}},
      {"widest rectangle",
       INT32_MIN,
       INT32_MIN,
       INT32_MAX,
       INT32_MAX,
       {INT32_MIN, INT32_MIN, UINT32_MAX, UINT32_MAX, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(display_bounds(c.left, c.top, c.right, c.bottom), c.bounds);
  }
}

}  // namespace
}  // namespace velm::media::windows_rules
