#include "velm/media/packet/video_packetiser.hpp"

#include <algorithm>
#include <cstring>

namespace velm::media {

size_t video_datagram_size(std::optional<size_t> max_datagram_size) {
  if (!max_datagram_size) return kDefaultVideoDatagramSize;
  return std::clamp(*max_datagram_size, kMinVideoDatagramSize, kMaxVideoDatagramSize);
}

velm::expected<VideoFramePlan, PacketError> plan_video_frame(size_t frame_bytes,
                                                             size_t datagram_size) {
  const size_t room = datagram_size - kVideoDatagramOverhead;
  // Division first: frame_bytes comes from an encoder and may be near SIZE_MAX.
  const size_t count = std::max<size_t>(1, frame_bytes / room + (frame_bytes % room != 0));
  if (count > kMaxVideoFramePackets) {
    return velm::unexpected(PacketError(PacketErrorCases::TooLarge{frame_bytes}));
  }
  const size_t fragment = frame_bytes / count + (frame_bytes % count != 0);
  return VideoFramePlan{static_cast<uint16_t>(count), fragment};
}

uint32_t next_video_frame_id(uint32_t frame_id) {
  const uint32_t next = frame_id + 1;
  return next == 0 ? 1 : next;
}

VideoPacketiser::VideoPacketiser(uint32_t next_frame_id)
    : next_frame_id_(next_frame_id == 0 ? 1 : next_frame_id) {}

velm::expected<VideoFrameDatagrams, PacketError> VideoPacketiser::packetise(
    const VideoFrameInput& frame, std::optional<size_t> max_datagram_size, VideoStreamTag tag) {
  const uint32_t frame_id = next_frame_id_;
  next_frame_id_ = next_video_frame_id(next_frame_id_);

  auto plan = plan_video_frame(frame.bytes.size(), video_datagram_size(max_datagram_size));
  if (!plan) return velm::unexpected(plan.error());

  const size_t count = plan->count;
  const size_t stride = kVideoDatagramOverhead + plan->fragment_length;
  // Grown ahead of the frame and never shrunk, so steady streaming allocates nothing.
  if (output_.size() < count * stride) output_.resize(count * stride);
  datagrams_.clear();

  proto::VideoPacketHeader header;
  header.frame_id = frame_id;
  header.data_packet_count = plan->count;
  header.stream_id = tag.stream_id;
  header.epoch = tag.epoch;
  header.capture_time_us = static_cast<uint32_t>(frame.capture_us);
  header.reference_distance = frame.keyframe ? 0 : 1;

  const size_t length = frame.bytes.size();
  for (size_t index = 0; index < count; ++index) {
    const size_t start = std::min(index * plan->fragment_length, length);
    const size_t end = std::min(start + plan->fragment_length, length);
    const std::span<uint8_t> datagram(output_.data() + index * stride,
                                      kVideoDatagramOverhead + (end - start));

    header.packet_index = static_cast<uint16_t>(index);
    header.flags = (frame.keyframe ? proto::VideoPacketHeader::kKeyframe : 0) |
                   (index == 0 ? proto::VideoPacketHeader::kFirstPacket : 0);
    const auto counter = static_cast<uint16_t>(datagram_counter_ + index);
    if (auto written = proto::write_datagram_header(counter, proto::DatagramKind::Video, datagram);
        !written) {
      return velm::unexpected(PacketError(PacketErrorCases::Wire{written.error()}));
    }
    if (auto written =
            proto::write_video_packet_header(header, datagram.subspan(proto::kMediaHeaderSize));
        !written) {
      return velm::unexpected(PacketError(PacketErrorCases::Wire{written.error()}));
    }
    if (end > start) {
      std::memcpy(datagram.data() + kVideoDatagramOverhead, frame.bytes.data() + start,
                  end - start);
    }
    datagrams_.emplace_back(datagram);
  }
  datagram_counter_ += static_cast<uint32_t>(count);
  return VideoFrameDatagrams{frame_id, datagrams_};
}

}  // namespace velm::media
