#include "windows_rules/newest_picture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velm::media::windows_rules {
namespace {

// A picture that counts how many pictures are alive, like a decoder's surfaces in use.
struct Picture {
  int number = 0;
  std::shared_ptr<int> alive;
  Picture(int n, std::shared_ptr<int> counter) : number(n), alive(std::move(counter)) { ++*alive; }
  Picture(Picture&& other) noexcept : number(other.number), alive(std::move(other.alive)) {}
  Picture& operator=(Picture&& other) noexcept {
    if (this != &other) {
      if (alive) --*alive;
      number = other.number;
      alive = std::move(other.alive);
    }
    return *this;
  }
  ~Picture() {
    if (alive) --*alive;
  }
};

using Output = DecoderOutput<Picture>;
using Step = Output::Step;

// One scripted reply of the decoder: a step, a picture number for Picture, or a failure.
struct Reply {
  Step step = Step::Done;
  int picture = 0;
  const char* failure = nullptr;
};

class NewestPictureTest : public ::testing::Test {
 protected:
  MediaResult<std::optional<Picture>> run(std::vector<Reply> script,
                                          const char* reselect_failure = nullptr) {
    script_ = std::move(script);
    return take_newest_picture<Picture>(
        [&]() -> MediaResult<Output> {
          if (taken_ >= script_.size()) return Output{Step::Done, std::nullopt};
          const Reply reply = script_[taken_++];
          if (reply.failure != nullptr)
            return velm::unexpected(platform_failure("decoding", reply.failure));
          Output output{reply.step, std::nullopt};
          if (reply.step == Step::Picture) output.picture.emplace(reply.picture, alive_);
          return output;
        },
        [&]() -> MediaResult<void> {
          ++reselections_;
          if (reselect_failure != nullptr) {
            return velm::unexpected(
                platform_failure("setting the NV12 output type", reselect_failure));
          }
          return {};
        },
        platform_failure("decoding", "endless stream changes"));
  }

  std::vector<Reply> script_;
  size_t taken_ = 0;
  int reselections_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

TEST_F(NewestPictureTest, KeepsOnlyTheNewestOfAtMostFourAndLeavesTheRestInTheDecoder) {
  struct Case {
    const char* what;
    std::vector<Reply> script;
    std::optional<int> kept;
    size_t requests;
    int reselections;
  };
  const Reply p1{Step::Picture, 1}, p2{Step::Picture, 2}, p3{Step::Picture, 3},
      p4{Step::Picture, 4}, p5{Step::Picture, 5}, done{Step::Done}, change{Step::StreamChange};
  const Case cases[] = {
      {"wants more input", {done}, std::nullopt, 1, 0},
      {"one picture", {p1, done}, 1, 2, 0},
      {"a burst of five", {p1, p2, p3, p4, p5}, 4, 4, 0},
      {"format change first", {change, p1, done}, 1, 3, 1},
      {"changes do not count", {p1, change, p2, change, p3, p4, p5}, 4, 6, 2},
      {"four changes in a row", {change, change, change, change, p1, done}, 1, 6, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    taken_ = 0;
    reselections_ = 0;
    auto result = run(c.script);
    ASSERT_TRUE(result) << result.error().message();
    if (c.kept) {
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ((*result)->number, *c.kept);
      EXPECT_EQ(*alive_, 1);  // every replaced picture went back at once
    } else {
      EXPECT_FALSE(result->has_value());
    }
    EXPECT_EQ(taken_, c.requests);
    EXPECT_EQ(reselections_, c.reselections);
    result = MediaResult<std::optional<Picture>>();
    EXPECT_EQ(*alive_, 0);
  }
}

TEST_F(NewestPictureTest, FailuresReleaseThePictureTakenBeforeThem) {
  struct Case {
    const char* what;
    std::vector<Reply> script;
    const char* reselect_failure;
    std::string message;
  };
  const Reply p1{Step::Picture, 1}, change{Step::StreamChange};
  const Case cases[] = {
      {"decoding fails", {p1, Reply{Step::Done, 0, "0xC00D36B2"}}, nullptr, "decoding: 0xC00D36B2"},
      {"no NV12 after a change",
       {p1, change},
       "0x80004005",
       "setting the NV12 output type: 0x80004005"},
      {"endless changes",
       {p1, change, change, change, change, change},
       nullptr,
       "decoding: endless stream changes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    taken_ = 0;
    const auto result = run(c.script, c.reselect_failure);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(*alive_, 0);
  }
}

}  // namespace
}  // namespace velm::media::windows_rules
