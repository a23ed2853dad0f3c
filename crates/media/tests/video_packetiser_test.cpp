#include "velm/media/packet/video_packetiser.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velm/media/packet/video_limits.hpp"
#include "velm/proto/media_datagram.hpp"

namespace velm::media {
namespace {

std::vector<uint8_t> frame_bytes(size_t length, uint8_t salt) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>((i * 13 + (i >> 9) + salt));
  return bytes;
}

// One datagram read back with the wire readers.
struct ReadDatagram {
  uint16_t counter = 0;
  proto::VideoPacketHeader header;
  std::span<const uint8_t> fragment;
};

ReadDatagram read_back(std::span<const uint8_t> datagram) {
  auto media = proto::parse_datagram_header(datagram);
  EXPECT_TRUE(media.has_value());
  if (!media) return {};
  EXPECT_EQ(media->kind, proto::DatagramKind::Video);
  auto header = proto::read_video_packet_header(media->payload);
  EXPECT_TRUE(header.has_value());
  if (!header) return {};
  return {media->counter, *header, media->payload.subspan(proto::kVideoPacketHeaderSize)};
}

TEST(VideoPacketiser, CutsFramesIntoEqualFragmentsOfTheDatagramSize) {
  struct Case {
    std::string name;
    size_t length;
    std::optional<size_t> max_datagram;
    bool keyframe;
    size_t count;
    size_t fragment;  // every fragment but the last
    size_t last;
  };
  const Case cases[] = {
      {"1,000,000 bytes, no size known", 1'000'000, std::nullopt, true, 851, 1176, 400},
      {"1,177 bytes: two nearly equal halves", 1177, std::nullopt, false, 2, 589, 588},
      {"empty frame: one empty fragment", 0, std::nullopt, false, 1, 0, 0},
      {"size 100 is used as 256", 3 * 232, 100, false, 3, 232, 232},
      {"size 9000 is used as 1400", 2 * 1376, 9000, true, 2, 1376, 1376},
      {"size 1400 taken as it is", 1377, 1400, false, 2, 689, 688},
      {"4,096 datagrams is the most", 4'816'896, std::nullopt, true, 4096, 1176, 1176},
      {"one byte", 1, 256, true, 1, 1, 1},
  };
  // One packetiser for the whole table: numbering continues and buffers are reused, so stale
  // bytes of a larger frame would show up in a smaller one.
  VideoPacketiser packetiser(77);
  uint32_t expected_id = 77;
  uint32_t expected_counter = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = frame_bytes(c.length, static_cast<uint8_t>(expected_id));
    const uint64_t capture_us = 0x0000'0012'3456'789AULL + expected_id;
    auto cut = packetiser.packetise({bytes, c.keyframe, capture_us}, c.max_datagram,
                                    VideoStreamTag{.stream_id = 3, .epoch = 9});
    ASSERT_TRUE(cut.has_value()) << cut.error().message();
    EXPECT_EQ(cut->frame_id, expected_id);
    ASSERT_EQ(cut->datagrams.size(), c.count);

    std::vector<uint8_t> joined;
    for (size_t i = 0; i < cut->datagrams.size(); ++i) {
      const ReadDatagram d = read_back(cut->datagrams[i]);
      EXPECT_EQ(d.counter, static_cast<uint16_t>(expected_counter + i));
      EXPECT_EQ(d.header.frame_id, expected_id);
      EXPECT_EQ(d.header.packet_index, i);
      EXPECT_EQ(d.header.data_packet_count, c.count);
      EXPECT_EQ(d.header.stream_id, 3);
      EXPECT_EQ(d.header.epoch, 9);
      EXPECT_EQ(d.header.parity_packet_count, 0);
      EXPECT_EQ(d.header.capture_time_us, static_cast<uint32_t>(capture_us));
      EXPECT_EQ(d.header.reference_distance, c.keyframe ? 0 : 1);
      const uint8_t flags = (c.keyframe ? 0x01 : 0) | (i == 0 ? 0x04 : 0);
      EXPECT_EQ(d.header.flags, flags);
      const size_t want = i + 1 == c.count ? c.last : c.fragment;
      ASSERT_EQ(d.fragment.size(), want) << "datagram " << i;
      EXPECT_EQ(cut->datagrams[i].size(), 24 + want);
      EXPECT_LE(cut->datagrams[i].size(), video_datagram_size(c.max_datagram));
      joined.insert(joined.end(), d.fragment.begin(), d.fragment.end());
    }
    EXPECT_EQ(joined, bytes);
    expected_id = next_video_frame_id(expected_id);
    expected_counter += static_cast<uint32_t>(c.count);
    EXPECT_EQ(packetiser.next_frame_id(), expected_id);
    EXPECT_EQ(packetiser.datagram_counter(), expected_counter);
  }
}

TEST(VideoPacketiser, DatagramSizeRule) {
  struct Case {
    std::optional<size_t> max;
    size_t size;
  };
  const Case cases[] = {{std::nullopt, 1200}, {0, 256},        {100, 256},   {256, 256},
                        {257, 257},           {1399, 1399},    {1400, 1400}, {1401, 1400},
                        {9000, 1400},         {SIZE_MAX, 1400}};
  for (const Case& c : cases) {
    EXPECT_EQ(video_datagram_size(c.max), c.size) << (c.max ? std::to_string(*c.max) : "none");
  }
}

TEST(VideoPacketiser, RefusesAFrameOverTheLimitAndUsesUpItsId) {
  VideoPacketiser packetiser(500);
  const std::vector<uint8_t> too_large(4'816'897, 0xAB);
  auto refused = packetiser.packetise({too_large, true, 1}, std::nullopt, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), PacketError(PacketErrorCases::TooLarge{4'816'897}));
  EXPECT_EQ(refused.error().message(), "frame of 4816897 bytes is too large");
  EXPECT_EQ(packetiser.datagram_counter(), 0u);  // nothing was cut

  // The next frame shows the gap: the viewer must not decode it on the refused one.
  const std::vector<uint8_t> small(10, 1);
  auto next = packetiser.packetise({small, false, 2}, std::nullopt, {});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->frame_id, 501u);  // 500 went to the refused frame
  EXPECT_EQ(read_back(next->datagrams[0]).counter, 0);

  // The limit follows the datagram size: 4,096 fragments of 232 bytes at the smallest size.
  EXPECT_TRUE(plan_video_frame(4096 * 232, 256).has_value());
  EXPECT_FALSE(plan_video_frame(4096 * 232 + 1, 256).has_value());
  EXPECT_FALSE(plan_video_frame(SIZE_MAX, 1400).has_value());
}

TEST(VideoPacketiser, FrameIdsSkipZeroOnTheWrap) {
  VideoPacketiser packetiser(0xFFFF'FFFF);
  const std::vector<uint8_t> bytes(5, 7);
  auto last = packetiser.packetise({bytes, true, 0}, std::nullopt, {});
  auto first = packetiser.packetise({bytes, false, 0}, std::nullopt, {});
  ASSERT_TRUE(last && first);
  EXPECT_EQ(last->frame_id, 0xFFFF'FFFFu);
  EXPECT_EQ(first->frame_id, 1u);
  EXPECT_EQ(read_back(first->datagrams[0]).header.frame_id, 1u);

  EXPECT_EQ(VideoPacketiser(0).next_frame_id(), 1u);
  EXPECT_EQ(next_video_frame_id(0xFFFF'FFFE), 0xFFFF'FFFFu);
}

TEST(VideoPacketiser, SendsEveryDatagramInPacketOrder) {
  VideoPacketiser packetiser;
  const std::vector<uint8_t> bytes = frame_bytes(5000, 1);
  std::vector<uint16_t> indexes;
  auto sent = packetiser.packetise_and_send(
      {bytes, false, 0}, 1000, {}, [&](std::span<const uint8_t> datagram) {
        indexes.push_back(read_back(datagram).header.packet_index);
      });
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, 1u);
  EXPECT_EQ(indexes, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5}));

  const std::vector<uint8_t> huge(4096 * 1376 + 1, 0);
  size_t calls = 0;
  auto refused = packetiser.packetise_and_send({huge, true, 0}, 1400, {},
                                               [&](std::span<const uint8_t>) { ++calls; });
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(calls, 0u);
}

}  // namespace
}  // namespace velm::media
