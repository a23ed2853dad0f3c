#include "windows_rules/input_view_cache.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace velm::media::windows_rules {
namespace {

// A view that counts the views alive, as a released COM view would no longer be.
class CountedView {
 public:
  CountedView(int id, std::shared_ptr<int> alive) : id_(id), alive_(std::move(alive)) { ++*alive_; }
  CountedView(CountedView&& other) noexcept
      : id_(other.id_), alive_(std::exchange(other.alive_, nullptr)) {}
  CountedView& operator=(CountedView&&) = delete;
  ~CountedView() {
    if (alive_) --*alive_;
  }
  int id() const { return id_; }

 private:
  int id_;
  std::shared_ptr<int> alive_;
};

// (texture, array slice), as the presenter keys its views.
using Key = std::pair<const void*, uint32_t>;

class InputViewCacheTest : public ::testing::Test {
 protected:
  // Looks `key` up, making a view with the next id when it is missing.
  int view_for(Key key) {
    auto view = cache_.find_or_make(
        key, [&]() -> MediaResult<CountedView> { return CountedView(++made_, alive_); });
    EXPECT_TRUE(view.has_value());
    return view ? (*view)->id() : -1;
  }

  InputViewCache<Key, CountedView> cache_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  int made_ = 0;
  const int textures_[40] = {};
};

TEST_F(InputViewCacheTest, ThirtyFourPairsEmptyTheCacheOnceWhenTheThirtyFourthArrives) {
  std::vector<int> alive_after;
  for (uint32_t i = 0; i < 34; ++i) {
    // 17 textures with two slices each: 34 different pairs.
    view_for({&textures_[i / 2], i % 2});
    alive_after.push_back(*alive_);
  }
  for (size_t i = 0; i < 33; ++i) EXPECT_EQ(alive_after[i], static_cast<int>(i + 1)) << i;
  EXPECT_EQ(alive_after[33], 1) << "the 33 views before the 34th were not all released";
  EXPECT_EQ(cache_.size(), 1u);
  EXPECT_EQ(made_, 34);
}

TEST_F(InputViewCacheTest, AKnownPairReusesItsViewAndAForgottenOneIsMadeAgain) {
  const int first = view_for({&textures_[0], 0});
  EXPECT_EQ(view_for({&textures_[0], 0}), first);
  EXPECT_NE(view_for({&textures_[0], 1}), first) << "the slice is part of the key";
  EXPECT_NE(view_for({&textures_[1], 0}), first) << "the texture is part of the key";
  EXPECT_EQ(made_, 3);

  for (int i = 2; i < 32; ++i) view_for({&textures_[i], 0});
  EXPECT_EQ(cache_.size(), 33u);
  EXPECT_EQ(view_for({&textures_[0], 0}), first) << "a full cache still finds what it holds";
  EXPECT_EQ(made_, 33);

  view_for({&textures_[33], 0});  // empties the cache
  EXPECT_NE(view_for({&textures_[0], 0}), first);
  EXPECT_EQ(cache_.size(), 2u);

  cache_.clear();
  EXPECT_EQ(*alive_, 0);
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(InputViewCacheTest, AFailedViewIsReturnedAndNothingStored) {
  view_for({&textures_[0], 0});
  auto failed = cache_.find_or_make(Key{&textures_[1], 0}, []() -> MediaResult<CountedView> {
    return velm::unexpected(unavailable("input view"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "not available: input view");
  EXPECT_EQ(cache_.size(), 1u);
  EXPECT_EQ(view_for({&textures_[1], 0}), 2) << "the failed pair is made on its next use";
}

}  // namespace
}  // namespace velm::media::windows_rules
