// Cutting encoded frames into Video datagrams: the fewest datagrams the datagram size allows,
// with fragments of equal length, frame numbers that skip 0 and a 16-bit datagram counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "velm/base/expected.hpp"
#include "velm/media/packet/packet_error.hpp"
#include "velm/media/packet/video_limits.hpp"

namespace velm::media {

// The datagram size for a connection's current maximum: 1200 when it has none, otherwise the
// maximum clamped to 256 ... 1400.
size_t video_datagram_size(std::optional<size_t> max_datagram_size);

// How a frame of `frame_bytes` is cut at `datagram_size` (already clamped): `count` datagrams,
// each fragment `fragment_length` bytes except a shorter, never empty, last one. An empty frame
// is one datagram with an empty fragment. TooLarge when it needs more than 4,096 datagrams.
struct VideoFramePlan {
  uint16_t count = 1;
  size_t fragment_length = 0;
  friend bool operator==(const VideoFramePlan&, const VideoFramePlan&) = default;
};
velm::expected<VideoFramePlan, PacketError> plan_video_frame(size_t frame_bytes,
                                                             size_t datagram_size);

// The frame ID after `frame_id`: one more, and 1 instead of 0 on the wrap.
uint32_t next_video_frame_id(uint32_t frame_id);

// One encoded frame as the packetiser takes it.
struct VideoFrameInput {
  std::span<const uint8_t> bytes;
  bool keyframe = false;
  uint64_t capture_us = 0;  // now_us of the capture; its low 32 bits go on the wire
};

// Where the frame's datagrams go: the video stream and the pipeline's epoch.
struct VideoStreamTag {
  uint8_t stream_id = 0;
  uint8_t epoch = 0;
};

// The datagrams of one frame, each a whole datagram ready to send, in packet order. The views
// point into the packetiser's buffer and stay valid until its next packetise call.
struct VideoFrameDatagrams {
  uint32_t frame_id = 0;
  std::span<const std::span<const uint8_t>> datagrams;
};

// The numbering state of one send thread plus its reused buffers. Not thread-safe: one owner.
class VideoPacketiser {
 public:
  // `next_frame_id` continues an earlier pipeline's numbering (1 for the first; 0 is taken
  // as 1). The datagram counter starts at 0.
  explicit VideoPacketiser(uint32_t next_frame_id = 1);

  // Cuts `frame` for a connection whose maximum datagram size is `max_datagram_size`. Every
  // frame uses up its frame ID, a refused one too, so the viewer sees the gap and asks for a
  // keyframe instead of decoding the next frame on a reference it never had. Each datagram
  // advances the datagram counter (its low 16 bits go into the media header), whether or not
  // the caller's send then succeeds. Errors: TooLarge for a frame that needs more than 4,096
  // datagrams (no datagrams, the counter unchanged).
  velm::expected<VideoFrameDatagrams, PacketError> packetise(
      const VideoFrameInput& frame, std::optional<size_t> max_datagram_size, VideoStreamTag tag);

  // Packetises and hands each datagram to `send` in packet order; the send's result is not
  // looked at (a lost datagram loses its frame, which the viewer handles).
  template <class Send>
  velm::expected<uint32_t, PacketError> packetise_and_send(const VideoFrameInput& frame,
                                                           std::optional<size_t> max_datagram_size,
                                                           VideoStreamTag tag, Send&& send) {
    auto cut = packetise(frame, max_datagram_size, tag);
    if (!cut) return velm::unexpected(cut.error());
    for (std::span<const uint8_t> datagram : cut->datagrams) send(datagram);
    return cut->frame_id;
  }

  // The ID the next frame gets; a new pipeline's packetiser starts from it.
  uint32_t next_frame_id() const { return next_frame_id_; }
  // Datagrams cut so far (wrapping at 2^32).
  uint32_t datagram_counter() const { return datagram_counter_; }

 private:
  uint32_t next_frame_id_;
  uint32_t datagram_counter_ = 0;
  std::vector<uint8_t> output_;                      // the frame's datagrams, back to back
  std::vector<std::span<const uint8_t>> datagrams_;  // views into output_
};

}  // namespace velm::media
