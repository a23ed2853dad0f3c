#include "velm/proto/frame_codec.hpp"

#include <gtest/gtest.h>

#include "hex_bytes.hpp"
#include "velm/proto/common.pb.h"

namespace velm::proto {
namespace {

using testing::Bytes;
using testing::hex;

TEST(FrameCodec, ReadsLengthPrefixes) {
  struct Case {
    const char* name;
    const char* bytes;
    std::optional<FramePrefix> want;  // nullopt: need more data
  };
  const Case cases[] = {
      {"empty buffer", "", std::nullopt},
      {"one byte", "05", FramePrefix{5, 1}},
      {"two bytes", "80 01", FramePrefix{128, 2}},
      {"continuation without its end", "80", std::nullopt},
      {"nine continuation bytes", "FF FF FF FF FF FF FF FF FF", std::nullopt},
      {"tenth byte 0x00", "FF FF FF FF FF FF FF FF FF 00",
       FramePrefix{(uint64_t{1} << 63) - 1, 10}},
      {"tenth byte 0x01 sets bit 63", "80 80 80 80 80 80 80 80 80 01",
       FramePrefix{uint64_t{1} << 63, 10}},
      {"prefix followed by body bytes", "02 08 02", FramePrefix{2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes buffer = hex(c.bytes);
    auto prefix = decode_frame_prefix(buffer);
    ASSERT_TRUE(prefix) << prefix.error().message();
    EXPECT_EQ(*prefix, c.want);
  }
}

TEST(FrameCodec, RefusesPrefixesBeyond64Bits) {
  for (const char* bytes : {"FF FF FF FF FF FF FF FF FF 02", "FF FF FF FF FF FF FF FF FF 7F",
                            "FF FF FF FF FF FF FF FF FF FF 01"}) {
    SCOPED_TRACE(bytes);
    const Bytes buffer = hex(bytes);
    auto prefix = decode_frame_prefix(buffer);
    ASSERT_FALSE(prefix);
    EXPECT_EQ(prefix.error(), FrameError(FrameError::MalformedLength{}));
    EXPECT_EQ(prefix.error().message(), "malformed frame length prefix");
    EXPECT_FALSE(split_frame(buffer, UINT64_MAX));
  }
}

TEST(FrameCodec, RefusesOversizedFrameBeforeItsBodyArrives) {
  struct Case {
    const char* bytes;
    uint64_t max;
    uint64_t len;
    const char* text;
  };
  const Case cases[] = {
      {"81 80 04", 65'536, 65'537, "frame of 65537 bytes exceeds the 65536-byte limit"},
      {"AC 02", 256, 300, "frame of 300 bytes exceeds the 256-byte limit"},
      {"80 80 80 80 80 80 80 80 80 01", 524'288, uint64_t{1} << 63,
       "frame of 9223372036854775808 bytes exceeds the 524288-byte limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto slice = split_frame(hex(c.bytes), c.max);
    ASSERT_FALSE(slice);
    EXPECT_EQ(slice.error(), FrameError(FrameError::TooLarge{c.len, c.max}));
    EXPECT_EQ(slice.error().message(), c.text);
  }
  EXPECT_EQ(FrameError(FrameError::TooLarge{65'537, 65'536}).debug_text(),
            "TooLarge { len: 65537, max: 65536 }");
}

TEST(FrameCodec, SplitsCompleteFramesOnly) {
  const Bytes two_frames = hex("02 08 01 00 03");
  auto first = split_frame(two_frames, 256);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(testing::to_hex((*first)->body), "08 01");
  EXPECT_EQ((*first)->frame_size, 3u);
  // The body is a view into the buffer, not a copy.
  EXPECT_EQ((*first)->body.data(), two_frames.data() + 1);

  const auto rest = std::span(two_frames).subspan(3);
  auto second = split_frame(rest, 256);
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE((*second)->body.empty());
  EXPECT_EQ((*second)->frame_size, 1u);

  auto partial = split_frame(rest.subspan(1), 256);  // prefix 3, no body yet
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);

  // A limit equal to the declared length accepts it.
  auto exact = split_frame(hex("02 08 01"), 2);
  ASSERT_TRUE(exact && *exact);
}

TEST(FrameCodec, EncodesPrefixThenBodyAndWritesNothingWhenTooLarge) {
  Version version;
  version.set_major(1);
  Bytes out = hex("AA");
  ASSERT_TRUE(encode_frame(version, 2, out));
  EXPECT_EQ(testing::to_hex(out), "AA 02 08 01");

  version.set_minor(300);  // body 08 01 10 AC 02: five bytes
  auto refused = encode_frame(version, 4, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FrameError(FrameError::TooLarge{5, 4}));
  EXPECT_EQ(testing::to_hex(out), "AA 02 08 01");
}

TEST(FrameCodec, DecodeErrorKeepsTheSizeOfTheRefusedFrame) {
  // Version.major as a length-delimited field: the wrong wire type.
  const Bytes buffer = hex("02 0A 00 02 08 01");
  auto bad = decode_frame<Version>(buffer, 256);
  ASSERT_FALSE(bad);
  const auto* decode = bad.error().get_if<FrameError::Decode>();
  ASSERT_NE(decode, nullptr);
  EXPECT_EQ(decode->frame_size, 3u);
  EXPECT_EQ(decode->error.failure(), DecodeFailure::WrongWireType);
  EXPECT_EQ(bad.error().message(), "invalid frame body: " + decode->error.message());
  EXPECT_EQ(bad.error().debug_text(),
            "Decode { frame_size: 3, error: " + decode->error.message() + " }");

  auto next = decode_frame<Version>(std::span(buffer).subspan(decode->frame_size), 256);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->message.major(), 1u);
}

}  // namespace
}  // namespace velm::proto
