#include "velm/media/time_base.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velm/media/media_error.hpp"
#include "velm/media/wide_text.hpp"

namespace velm::media {
namespace {

using namespace std::chrono_literals;

TEST(MediaTimeBase, StartsNearZeroAndNeverDecreases) {
  const uint64_t first = now_us();
  EXPECT_LT(first, 5'000'000u);  // the epoch is this process's first call
  uint64_t previous = first;
  for (int i = 0; i < 1000; ++i) {
    const uint64_t next = now_us();
    ASSERT_GE(next, previous);
    previous = next;
  }
}

TEST(MediaTimeBase, MicrosecondsTruncateAndSaturate) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::chrono::seconds whole;
    std::chrono::nanoseconds rest;
    uint64_t expected;
  };
  const Case cases[] = {
      {0s, 0ns, 0},
      {0s, 999ns, 0},
      {1s, 1'999ns, 1'000'001},
      {-1s, 0ns, 0},
      {std::chrono::seconds(kMax / 1'000'000), 999'999'999ns, kMax},
      {std::chrono::seconds(std::numeric_limits<int64_t>::max()), 0ns, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturating_microseconds(c.whole, c.rest), c.expected)
        << c.whole.count() << " s + " << c.rest.count() << " ns";
  }
}

TEST(MediaError, DisplayTexts) {
  EXPECT_EQ(unavailable("device manager").message(), "not available: device manager");
  EXPECT_EQ(MediaError(MediaErrorCases::SourceLost{}).message(), "capture source lost");
  EXPECT_EQ(platform_failure("creating the D3D11 device", "the device is gone").message(),
            "creating the D3D11 device: the device is gone");
  EXPECT_EQ(platform_failure("a", "b").debug(), "Platform { context: \"a\", message: \"b\" }");
}

TEST(WideToString, StopsAtNulAndReplacesUnpairedSurrogates) {
  struct Case {
    std::vector<char16_t> units;
    std::string expected;
  };
  const Case cases[] = {
      {{u'A', u'B', u'C'}, "ABC"},             // no NUL: the whole buffer
      {{0, u'A'}, ""},                         // NUL first: empty
      {{u'G', u'P', u'U', 0, u'x'}, "GPU"},    // stops at the NUL
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},  // a pair: U+1F600
      {{0xD83D, u'a'},
       "\xEF\xBF\xBD"
       "a"},  // lone high: U+FFFD, next unit kept
      {{0xDE00, u'b'},
       "\xEF\xBF\xBD"
       "b"},                                       // lone low
      {{u'x', 0xD83D}, "x\xEF\xBF\xBD"},           // high at the very end
      {{0x00E9, 0x4E2D}, "\xC3\xA9\xE4\xB8\xAD"},  // two- and three-byte forms
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wide_to_string(c.units), c.expected);
  }
}

}  // namespace
}  // namespace velm::media
