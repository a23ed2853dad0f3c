#include "velm/media/packet/frame_reassembler.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velm/media/packet/video_limits.hpp"
#include "velm/media/packet/video_packetiser.hpp"
#include "velm/proto/media_datagram.hpp"

namespace velm::media {
namespace {

// One datagram of a script, or (epoch_start) a start_epoch call.
struct Step {
  uint32_t frame = 0;
  uint16_t index = 0;
  uint16_t count = 1;
  bool key = false;
  uint16_t ref = 1;
  uint8_t epoch = 0;
  size_t length = 100;
  uint8_t parity = 0;  // parity_packet_count; index >= count makes it a parity packet
  std::optional<uint8_t> epoch_start;
  std::optional<size_t> delivers;  // the delivered frame's length, when this step completes one
};

Step delta(uint32_t frame, uint16_t index, uint16_t count, uint16_t ref) {
  Step step;
  step.frame = frame;
  step.index = index;
  step.count = count;
  step.ref = ref;
  return step;
}
Step key(uint32_t frame, uint16_t index = 0, uint16_t count = 1, size_t length = 100) {
  Step step = delta(frame, index, count, 0);
  step.key = true;
  step.length = length;
  return step;
}
Step parity_of(uint32_t frame) {
  Step step = key(frame, 1, 1);
  step.parity = 1;
  return step;
}
Step start(uint8_t epoch) {
  Step step;
  step.epoch_start = epoch;
  return step;
}
Step delivering(Step step, size_t length) {
  step.delivers = length;
  return step;
}
Step in_epoch(Step step, uint8_t epoch) {
  step.epoch = epoch;
  return step;
}

std::vector<uint8_t> video_datagram(const Step& step) {
  proto::VideoPacketHeader header;
  header.frame_id = step.frame;
  header.packet_index = step.index;
  header.data_packet_count = step.count;
  header.stream_id = 2;
  header.flags = (step.key ? proto::VideoPacketHeader::kKeyframe : 0) |
                 (step.index >= step.count ? proto::VideoPacketHeader::kParity : 0);
  header.parity_packet_count = step.parity;
  header.epoch = step.epoch;
  header.capture_time_us = 1000 + step.frame;
  header.reference_distance = step.ref;
  std::vector<uint8_t> datagram(kVideoDatagramOverhead + step.length);
  EXPECT_TRUE(proto::write_datagram_header(9, proto::DatagramKind::Video, datagram).has_value());
  EXPECT_TRUE(
      proto::write_video_packet_header(header, std::span(datagram).subspan(proto::kMediaHeaderSize))
          .has_value());
  for (size_t i = 0; i < step.length; ++i) {
    datagram[kVideoDatagramOverhead + i] = static_cast<uint8_t>(step.frame * 7 + step.index + i);
  }
  return datagram;
}

TEST(FrameReassembler, DeliversOnlyFramesTheDecoderCanUse) {
  constexpr uint32_t kWrap = 0xFFFF'FFFF;
  struct Case {
    std::string name;
    std::vector<Step> steps;
    uint64_t lost;
    bool needs_keyframe;
  };
  const Case cases[] = {
      {"fragments in any order complete a frame; a repeat changes nothing",
       {start(0), key(1, 2, 3), key(1, 0, 3), key(1, 0, 3), delivering(key(1, 1, 3), 300)},
       0,
       false},
      {"a one-packet keyframe is delivered by its only datagram",
       {start(0), delivering(key(1, 0, 1, 50), 50)},
       0,
       false},
      {"an empty one-packet keyframe is delivered empty",
       {start(0), delivering(key(1, 0, 1, 0), 0)},
       0,
       false},
      {"frame 5 overtakes incomplete 4: a delta on the last delivered is shown, keyframe wanted",
       {start(0), delivering(key(3), 100), delta(4, 0, 2, 1), delivering(delta(5, 0, 1, 2), 100)},
       1,
       true},
      {"frame 5 overtakes incomplete 4: a keyframe 5 is shown and satisfies the request",
       {start(0), delivering(key(3), 100), delta(4, 0, 2, 1), delivering(key(5), 100)},
       1,
       false},
      {"frame 5 overtakes incomplete 4: a delta 5 on the given-up 4 is not shown nor lost",
       {start(0), delivering(key(3), 100), delta(4, 0, 2, 1), delta(5, 0, 1, 1)},
       1,
       true},
      {"a seventh frame evicts the oldest of six, even one packet short of complete",
       {start(0), delivering(key(10), 100), key(11, 0, 3), key(11, 1, 3), key(12, 0, 3),
        key(13, 0, 3), key(14, 0, 3), key(15, 0, 3), key(16, 0, 3), key(17, 0, 3),
        // 11 was given up: its last packet opens a fresh slot (evicting 12), completes nothing
        key(11, 2, 3)},
       2,
       true},
      {"IDs wrap: 3 is newer than 2^32 - 16, and 2^32 - 32 is stale",
       {start(0), delivering(key(kWrap - 15), 100), key(kWrap - 31), delivering(key(3), 100)},
       0,
       false},
      {"frame IDs half the range apart are not newer",
       {start(0), delivering(key(10), 100), key(10u + 0x7FFF'FFFFu), key(10),
        delivering(key(10u + 0x7FFF'FFFEu), 100)},
       0,
       false},
      {"counting back from a delta skips the unused ID 0",
       {start(0), delivering(key(kWrap - 1), 100), delivering(delta(kWrap, 0, 1, 1), 100),
        delivering(delta(1, 0, 1, 1), 100), delivering(delta(3, 0, 1, 2), 100)},
       0,
       false},
      {"a delta with reference distance 0 is never delivered",
       {start(0), delivering(key(1), 100), delta(2, 0, 1, 0)},
       0,
       true},
      {"deltas on the frame delivered just before follow it, across a skipped ID",
       {start(0), delivering(key(1), 100), delivering(delta(2, 0, 1, 1), 100),
        delivering(delta(4, 0, 1, 2), 100)},
       0,
       false},
      {"a delta is not delivered before the first keyframe",
       {start(0), delta(1, 0, 1, 1), delivering(key(2), 100)},
       0,
       false},
      {"nothing is taken before an epoch; another epoch waits until the loop starts it",
       {key(1), start(1), in_epoch(key(1), 2), start(2), delivering(in_epoch(key(1), 2), 100)},
       0,
       false},
      {"a first fragment of 800 bytes gives stride 1400; a later 1,500-byte one is ignored",
       {start(0), key(1, 0, 2, 800), key(1, 1, 2, 1500), delivering(key(1, 1, 2, 1400), 2200)},
       0,
       false},
      {"a 1,500-byte first fragment opens nothing",
       {start(0), key(1, 0, 1, 1500), delivering(key(1, 0, 1, 10), 10)},
       0,
       false},
      {"a frame of more than 4,096 packets is ignored",
       {start(0), key(1, 0, 4097), delivering(key(1, 0, 1), 100)},
       0,
       false},
      {"an index beyond the count that opened the slot is ignored",
       {start(0), key(1, 0, 2), key(1, 3, 4), delivering(key(1, 1, 2), 200)},
       0,
       false},
      {"parity packets are ignored", {start(0), parity_of(1), delivering(key(1), 100)}, 0, false},
      {"a repeat after delivery is stale",
       {start(0), key(1, 0, 2), delivering(key(1, 1, 2), 200), key(1, 1, 2)},
       0,
       false},
      {"starting an epoch frees the slots and forgets the last frame, but not the lost count",
       {start(0), delivering(key(5), 100), delta(6, 0, 2, 1), delivering(delta(7, 0, 1, 2), 100),
        delta(8, 0, 2, 1), start(0), delta(8, 1, 2, 1), delivering(key(4), 100)},
       1,
       false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReassembler reassembler;
    EXPECT_TRUE(reassembler.needs_keyframe());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      if (step.epoch_start) {
        reassembler.start_epoch(*step.epoch_start);
        EXPECT_EQ(reassembler.epoch(), step.epoch_start);
        EXPECT_TRUE(reassembler.needs_keyframe());
        continue;
      }
      const std::vector<uint8_t> datagram = video_datagram(step);
      auto result = reassembler.accept_media_fragment(datagram);
      ASSERT_TRUE(result.has_value()) << result.error().message();
      ASSERT_EQ(result->has_value(), step.delivers.has_value());
      if (!step.delivers) continue;
      const CompletedFrame& frame = **result;
      EXPECT_EQ(frame.frame_id, step.frame);
      EXPECT_EQ(frame.bytes.size(), *step.delivers);
      EXPECT_EQ(frame.keyframe, step.key);
      EXPECT_EQ(frame.capture_time_us, 1000 + step.frame);
      EXPECT_EQ(frame.stream_id, 2);
      EXPECT_EQ(frame.epoch, step.epoch);
    }
    EXPECT_EQ(reassembler.lost(), c.lost);
    EXPECT_EQ(reassembler.needs_keyframe(), c.needs_keyframe);
  }
}

TEST(FrameReassembler, ReferenceIdsCountBackOverTheUnusedZero) {
  struct Case {
    uint32_t frame_id;
    uint16_t distance;
    uint32_t reference;
  };
  const Case cases[] = {
      {5, 1, 4},
      {5, 0, 5},
      {2, 1, 1},
      {1, 1, 0xFFFF'FFFF},
      {1, 2, 0xFFFF'FFFE},
      {2, 2, 0xFFFF'FFFF},
      {3, 2, 1},
      {0xFFFF'FFFF, 1, 0xFFFF'FFFE},
      {100, 65535, 0xFFFF'FFFF - 65435},
      {0, 1, 0xFFFF'FFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(video_reference_frame_id(c.frame_id, c.distance), c.reference)
        << c.frame_id << " - " << c.distance;
  }
}

TEST(FrameReassembler, MalformedDatagramsAreErrorsThatChangeNothing) {
  FrameReassembler reassembler;
  reassembler.start_epoch(0);
  ASSERT_TRUE(reassembler.accept_media_fragment(video_datagram(key(1, 0, 2))).has_value());
  const size_t held = reassembler.bytes_held();

  std::vector<uint8_t> input_ack = {
      static_cast<uint8_t>(proto::DatagramKind::InputAck), 1, 0, 0, 1, 2, 3, 4};
  std::vector<uint8_t> short_video = video_datagram(key(1, 1, 2));
  short_video.resize(4 + 19);
  std::vector<uint8_t> no_packets = video_datagram(key(1, 1, 2));
  no_packets[4 + 6] = 0;  // data_packet_count
  no_packets[4 + 7] = 0;
  const auto no_packets_read = proto::read_video_packet_header(std::span(no_packets).subspan(4));
  ASSERT_FALSE(no_packets_read.has_value());

  struct Case {
    std::string name;
    std::vector<uint8_t> datagram;
    proto::WireError error;
  };
  const Case cases[] = {
      {"shorter than the media header", {1, 1, 0}, proto::WireError::Truncated(4, 3)},
      {"another kind", input_ack,
       proto::WireError::WrongKind(proto::DatagramKind::Video, proto::DatagramKind::InputAck)},
      {"payload shorter than the video header", short_video, proto::WireError::Truncated(20, 19)},
      {"a frame of no packets", no_packets, no_packets_read.error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = reassembler.accept_media_fragment(c.datagram);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // The frame opened before completes as if nothing had come between.
  auto completed = reassembler.accept_media_fragment(video_datagram(key(1, 1, 2)));
  ASSERT_TRUE(completed.has_value() && completed->has_value());
  EXPECT_EQ((*completed)->bytes.size(), 200u);
  EXPECT_EQ(reassembler.lost(), 0u);
  EXPECT_GE(reassembler.bytes_held(), held);
}

// Peers choose the packet count and fragment length; memory must not follow their word.
TEST(FrameReassembler, MemoryStaysWithinSixSlotsAndOneOutputOfTheLargestFrame) {
  constexpr size_t kLargestFrame = size_t{4096} * 1400;
  constexpr size_t kBound = 7 * kLargestFrame + 6 * 4096 * sizeof(uint16_t);
  FrameReassembler reassembler;
  reassembler.start_epoch(0);

  // Oversized fragments and counts open nothing.
  for (uint32_t frame = 1; frame <= 12; ++frame) {
    EXPECT_FALSE(*reassembler.accept_media_fragment(video_datagram(key(frame, 0, 4096, 65'000))));
    EXPECT_FALSE(*reassembler.accept_media_fragment(video_datagram(key(frame, 0, 4097, 1400))));
  }
  EXPECT_EQ(reassembler.bytes_held(), 0u);

  // Many frames of the largest size, each opened and kept in flight; the window moves on.
  for (uint32_t frame = 100; frame < 130; ++frame) {
    EXPECT_FALSE(*reassembler.accept_media_fragment(video_datagram(key(frame, 4095, 4096, 1400))));
    EXPECT_LE(reassembler.bytes_held(), kBound);
  }
  // A whole largest frame goes out through the output buffer too.
  std::optional<size_t> delivered;
  for (uint16_t index = 0; index < 4096; ++index) {
    auto result = reassembler.accept_media_fragment(video_datagram(key(200, index, 4096, 1400)));
    ASSERT_TRUE(result.has_value());
    if (*result) delivered = (*result)->bytes.size();
  }
  EXPECT_EQ(delivered, kLargestFrame);
  EXPECT_GT(reassembler.bytes_held(), 6 * kLargestFrame);  // the check above is not vacuous
  EXPECT_LE(reassembler.bytes_held(), kBound);
  EXPECT_EQ(FrameReassembler::max_bytes_held(), kBound);
}

// What the packetiser cuts, the reassembler gives back byte for byte, in any arrival order.
TEST(FrameReassembler, PutsBackWhatThePacketiserCut) {
  const size_t sizes[] = {0, 1, 231, 1176, 1177, 300'000, size_t{4096} * 1376};
  const std::optional<size_t> datagram_sizes[] = {256, std::nullopt, 1400};
  VideoPacketiser packetiser(0xFFFF'FFF0);
  FrameReassembler reassembler;
  reassembler.start_epoch(4);
  std::mt19937 random(7);
  for (const auto datagram_size : datagram_sizes) {
    for (const size_t size : sizes) {
      if (!plan_video_frame(size, video_datagram_size(datagram_size))) continue;
      SCOPED_TRACE("frame of " + std::to_string(size) + " bytes at datagram size " +
                   std::to_string(video_datagram_size(datagram_size)));
      std::vector<uint8_t> bytes(size);
      for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(random());
      auto cut = packetiser.packetise({bytes, true, 0xAB'CDEF'0123}, datagram_size,
                                      {.stream_id = 1, .epoch = 4});
      ASSERT_TRUE(cut.has_value());
      std::vector<std::vector<uint8_t>> datagrams;
      for (auto datagram : cut->datagrams) datagrams.emplace_back(datagram.begin(), datagram.end());
      std::shuffle(datagrams.begin(), datagrams.end(), random);

      std::optional<std::vector<uint8_t>> out;
      for (size_t i = 0; i < datagrams.size(); ++i) {
        auto result = reassembler.accept_media_fragment(datagrams[i]);
        ASSERT_TRUE(result.has_value());
        ASSERT_EQ(result->has_value(), i + 1 == datagrams.size());
        if (*result) {
          out.emplace((*result)->bytes.begin(), (*result)->bytes.end());
          EXPECT_EQ((*result)->frame_id, cut->frame_id);
          EXPECT_EQ((*result)->capture_time_us, 0xCDEF'0123u);
          EXPECT_EQ((*result)->stream_id, 1);
          EXPECT_EQ((*result)->epoch, 4);
          EXPECT_TRUE((*result)->keyframe);
        }
      }
      EXPECT_EQ(out, bytes);
    }
  }
  EXPECT_EQ(reassembler.lost(), 0u);
}

}  // namespace
}  // namespace velm::media

namespace velm::media {
namespace {

TEST(FrameReassembler, GivesUpStalledFramesOnRequest) {
  FrameReassembler reassembler;
  reassembler.start_epoch(0);
  ASSERT_TRUE(reassembler.accept_media_fragment(video_datagram(key(1))).value());
  EXPECT_FALSE(reassembler.needs_keyframe());
  // Nothing collecting: nothing is lost and no keyframe is wanted.
  EXPECT_EQ(reassembler.give_up_incomplete_frames(), 0u);
  EXPECT_FALSE(reassembler.needs_keyframe());

  // Two frames each missing a datagram.
  EXPECT_FALSE(reassembler.accept_media_fragment(video_datagram(delta(2, 0, 2, 1))).value());
  EXPECT_FALSE(reassembler.accept_media_fragment(video_datagram(delta(3, 1, 2, 1))).value());
  EXPECT_EQ(reassembler.incomplete_frames(), 2u);
  EXPECT_EQ(reassembler.give_up_incomplete_frames(), 2u);
  EXPECT_EQ(reassembler.incomplete_frames(), 0u);
  EXPECT_EQ(reassembler.lost(), 2u);
  EXPECT_TRUE(reassembler.needs_keyframe());
  // The missing datagram arriving late opens a fresh slot; the frame is not delivered.
  EXPECT_FALSE(reassembler.accept_media_fragment(video_datagram(delta(2, 1, 2, 1))).value());
  EXPECT_TRUE(reassembler.accept_media_fragment(video_datagram(key(4))).value());
  EXPECT_FALSE(reassembler.needs_keyframe());
}

}  // namespace
}  // namespace velm::media
