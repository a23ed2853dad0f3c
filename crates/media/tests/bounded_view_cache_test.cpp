#include "windows_rules/bounded_view_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "velm/base/expected.hpp"

namespace velm::media::windows_rules {
namespace {

// (texture identity, array slice) -> a view numbered by the order it was made in.
using Key = std::pair<int, unsigned>;
using Made = velm::expected<int, std::string>;

class ViewCacheTest : public ::testing::Test {
 protected:
  static constexpr size_t kLimit = 33;

  Made view_of(Key key) {
    return cache_.find_or_make(key, [&]() -> Made {
      if (failing_) return velm::unexpected(std::string("creating a video processor input view"));
      return ++made_;
    });
  }

  BoundedViewCache<Key, int> cache_{kLimit};
  int made_ = 0;
  bool failing_ = false;
};

TEST_F(ViewCacheTest, ThirtyFourthPairEmptiesTheCacheOnceAndOldPairsAreMadeAgain) {
  for (int texture = 0; texture < 33; ++texture) {
    ASSERT_EQ(view_of({texture, 0}).value(), texture + 1);
  }
  EXPECT_EQ(cache_.size(), 33u);
  EXPECT_EQ(cache_.times_emptied(), 0u);

  // A pair already cached is found, however often it comes back.
  EXPECT_EQ(view_of({5, 0}).value(), 6);
  EXPECT_EQ(view_of({32, 0}).value(), 33);
  EXPECT_EQ(made_, 33);

  EXPECT_EQ(view_of({100, 0}).value(), 34);
  EXPECT_EQ(cache_.times_emptied(), 1u);
  EXPECT_EQ(cache_.size(), 1u);
  // The emptied pairs are made again; the new one stays.
  EXPECT_EQ(view_of({5, 0}).value(), 35);
  EXPECT_EQ(view_of({100, 0}).value(), 34);
  EXPECT_EQ(cache_.size(), 2u);
  EXPECT_EQ(cache_.times_emptied(), 1u);
}

TEST_F(ViewCacheTest, SlicesOfOneTextureAreViewsOfTheirOwn) {
  EXPECT_EQ(view_of({7, 0}).value(), 1);
  EXPECT_EQ(view_of({7, 1}).value(), 2);
  EXPECT_EQ(view_of({8, 1}).value(), 3);
  EXPECT_EQ(view_of({7, 1}).value(), 2);
  EXPECT_EQ(cache_.size(), 3u);
}

TEST_F(ViewCacheTest, AFailedViewLeavesAFullCacheAsItWas) {
  for (int texture = 0; texture < 33; ++texture) ASSERT_TRUE(view_of({texture, 0}));
  failing_ = true;
  const Made failed = view_of({200, 0});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "creating a video processor input view");
  EXPECT_EQ(cache_.size(), 33u);
  EXPECT_EQ(cache_.times_emptied(), 0u);
  // What was cached is still found, without making anything.
  EXPECT_EQ(view_of({0, 0}).value(), 1);

  failing_ = false;
  cache_.clear();
  EXPECT_EQ(cache_.size(), 0u);
  EXPECT_EQ(cache_.times_emptied(), 0u);  // a resize's clear is not a full cache
  EXPECT_EQ(view_of({0, 0}).value(), 34);
}

}  // namespace
}  // namespace velm::media::windows_rules
