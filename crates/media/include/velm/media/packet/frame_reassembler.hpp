// Reassembly of Video datagrams into whole frames on the viewer: up to six frames collect at
// once, frames that can no longer complete are given up, and a frame is handed out only when
// the decoder can use it (a keyframe, or a frame whose reference is the frame handed out just
// before). Anything else leaves the reassembler wanting a keyframe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "velm/base/expected.hpp"
#include "velm/proto/wire_error.hpp"

namespace velm::media {

// A frame handed out by the reassembler. `bytes` views the reassembler's output buffer and is
// valid until its next accept_media_fragment or start_epoch call.
struct CompletedFrame {
  std::span<const uint8_t> bytes;
  uint32_t frame_id = 0;
  uint32_t capture_time_us = 0;  // low 32 bits of the host's capture clock
  uint8_t stream_id = 0;
  uint8_t epoch = 0;
  bool keyframe = false;
};

// True when frame `a` is older than frame `b` in wrapping 32-bit order: (b - a) mod 2^32
// lies in 1 ... 2^31 - 2.
bool video_frame_older(uint32_t a, uint32_t b);

// The ID of the frame `distance` frames before `frame_id`. Frame IDs skip 0, so counting back
// across the wrap passes over it: 1 frame before 1 is 2^32 - 1.
uint32_t video_reference_frame_id(uint32_t frame_id, uint16_t distance);

// Single-threaded: the viewer thread owns it. Memory is bounded whatever peers send: fragments
// longer than 1,400 bytes and frames of more than 4,096 packets are ignored, so each of the six
// slots holds at most 4,096 x 1,400 bytes, and the output buffer no more than one such frame.
class FrameReassembler {
 public:
  static constexpr size_t kSlotCount = 6;

  FrameReassembler();

  // Takes one whole Video datagram as received (media header included). A malformed datagram
  // is the WireError of its first failing check (another kind is WrongKind, a payload under
  // 20 bytes Truncated) and changes nothing. A datagram that does not fit (no epoch yet, other
  // epoch, parity, stale frame, too many packets, fragment too long, index outside the frame,
  // repeat) changes nothing and gives nothing. Otherwise the frame it completes, when it can
  // be delivered.
  velm::expected<std::optional<CompletedFrame>, proto::WireError> accept_media_fragment(
      std::span<const uint8_t> datagram);

  // Accepts packets of `epoch` from now on: frees every slot, forgets the last delivered frame
  // and wants a keyframe. The lost count stays.
  void start_epoch(uint8_t epoch);

  // Gives up every frame still collecting (lost + 1 each) and wants a keyframe when there was
  // one; returns how many. The viewer calls it when no video has arrived for a while: the
  // frames will never complete, and on a desktop that stopped changing no newer frame would
  // ever overtake them, so the picture would stay one change behind.
  size_t give_up_incomplete_frames();
  // Frames collecting packets now.
  size_t incomplete_frames() const;
  // Frames given up (evicted, overtaken by a newer complete frame, or stalled) since creation.
  uint64_t lost() const { return lost_; }
  // True from creation, after start_epoch and after any frame was given up or could not be
  // delivered, until a keyframe is delivered.
  bool needs_keyframe() const { return needs_keyframe_; }
  // The epoch packets must carry; none before the first start_epoch.
  std::optional<uint8_t> epoch() const { return epoch_; }
  // Bytes the slots and the output buffer hold allocated, for checking the memory bound.
  size_t bytes_held() const;

  // The most bytes_held can reach.
  static size_t max_bytes_held();

 private:
  struct FrameSlot {
    std::vector<uint16_t> packet_lengths;  // kNotReceived for a packet not yet stored
    std::vector<uint8_t> data;             // packet i at i * stride; never shrinks
    size_t stride = 0;
    uint32_t frame_id = 0;
    uint32_t capture_time_us = 0;
    uint16_t data_packet_count = 0;
    uint16_t received = 0;
    uint16_t reference_distance = 0;
    bool in_use = false;
    bool keyframe = false;
    uint8_t stream_id = 0;
    uint8_t epoch = 0;
  };

  FrameSlot& open_slot(uint32_t frame_id);
  void give_up(FrameSlot& slot);
  bool deliverable(const FrameSlot& slot) const;
  CompletedFrame deliver(const FrameSlot& slot);

  std::array<FrameSlot, kSlotCount> slots_;
  std::vector<uint8_t> output_;  // never shrinks; output_length_ bytes are the frame
  size_t output_length_ = 0;
  std::optional<uint32_t> last_delivered_;
  uint64_t lost_ = 0;
  std::optional<uint8_t> epoch_;
  bool needs_keyframe_ = true;
};

}  // namespace velm::media
