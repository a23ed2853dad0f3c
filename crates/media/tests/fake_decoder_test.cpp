// The fake decoder must catch what a real one would show as a corrupt picture, and the ledger
// must catch a picture whose storage is written again before it is shown.
#include "support/fake_decoder.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/toy_codec.hpp"

namespace velm::media::testing {
namespace {

std::vector<uint8_t> toy(uint64_t index, uint64_t reference, size_t size = 64) {
  ToyFrame frame;
  frame.frame_index = index;
  frame.reference = reference;
  frame.keyframe = reference == ToyFrame::kNoReference;
  frame.image_checksum = index * 1000;
  return encode_toy_frame(frame, size);
}
constexpr uint64_t kKey = ToyFrame::kNoReference;

TEST(FakeDecoder, DecodesOnlyFramesWhoseReferenceWasDecodedLast) {
  std::vector<uint8_t> corrupt = toy(9, 8, 100);
  corrupt[80] ^= 1;
  struct Step {
    std::string name;
    std::vector<uint8_t> bytes;
    bool keyframe;
    bool decodes;
  };
  const Step steps[] = {
      {"a delta before any keyframe", toy(1, 0), false, false},
      {"a keyframe", toy(2, kKey), true, true},
      {"a delta on it", toy(3, 2), false, true},
      {"a delta on an older frame", toy(4, 2), false, false},
      {"after a failure a correct-looking delta still fails", toy(5, 3), false, false},
      {"a keyframe passed as a delta", toy(6, kKey), false, false},
      {"a keyframe restores decoding", toy(7, kKey), true, true},
      {"a delta passed as a keyframe", toy(8, 7), true, false},
      {"bytes that are no toy frame", {1, 2, 3}, true, false},
      {"a keyframe again", toy(8, kKey), true, true},
      {"a changed byte", corrupt, false, false},
  };
  FakeDecoder decoder;
  uint64_t failures = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto result = decoder.decode(step.bytes, step.keyframe);
    ASSERT_EQ(result.has_value(), step.decodes);
    if (step.decodes) {
      ASSERT_TRUE(result->has_value());
      auto* picture = dynamic_cast<FakePicture*>((*result)->picture.get());
      ASSERT_NE(picture, nullptr);
      EXPECT_EQ(picture->frame(), *decode_toy_frame(step.bytes).frame);
      EXPECT_EQ((*result)->width, 1920u);
      EXPECT_EQ((*result)->height, 1088u);
    } else {
      ++failures;
      const auto* platform = result.error().get_if<MediaErrorCases::Platform>();
      ASSERT_NE(platform, nullptr);
      EXPECT_EQ(platform->context, "decoding");
      EXPECT_FALSE(platform->message.empty());
    }
  }
  EXPECT_EQ(decoder.failures(), failures);
  EXPECT_EQ(decoder.ledger()->decoded(), 4u);
}

TEST(FakeDecoder, CountsPicturesWhoseBufferIsReusedBeforeTheyAreShown) {
  FakeDecoder decoder(FakeDecoderOptions{.picture_buffers = 2});
  const auto& ledger = decoder.ledger();
  auto decode = [&](uint64_t index, uint64_t reference) {
    auto result = decoder.decode(toy(index, reference), reference == kKey);
    EXPECT_TRUE(result.has_value() && result->has_value());
    return std::move(**result);
  };

  // A loop that shows or drops each picture before the next decode never runs out.
  for (uint64_t i = 0; i < 10; ++i) {
    DecodedFrame frame = decode(i, i == 0 ? kKey : i - 1);
    if (i % 2 == 0) {
      EXPECT_TRUE(static_cast<FakePicture&>(*frame.picture).mark_presented());
    }
  }
  EXPECT_EQ(ledger->presented(), 5u);
  EXPECT_EQ(ledger->dropped(), 5u);
  EXPECT_EQ(ledger->reused_before_presented(), 0u);
  EXPECT_EQ(ledger->held(), 0u);

  // Holding three pictures with two buffers: the first one's storage is written again.
  DecodedFrame first = decode(20, kKey);
  DecodedFrame second = decode(21, 20);
  EXPECT_EQ(ledger->held(), 2u);
  DecodedFrame third = decode(22, 21);
  EXPECT_EQ(ledger->reused_before_presented(), 1u);
  EXPECT_FALSE(static_cast<FakePicture&>(*first.picture).mark_presented());
  EXPECT_EQ(ledger->presented_after_reuse(), 1u);
  EXPECT_TRUE(static_cast<FakePicture&>(*second.picture).mark_presented());
  EXPECT_TRUE(static_cast<FakePicture&>(*third.picture).mark_presented());
  EXPECT_EQ(ledger->presented_after_reuse(), 1u);
  EXPECT_EQ(ledger->held(), 0u);
}

}  // namespace
}  // namespace velm::media::testing
