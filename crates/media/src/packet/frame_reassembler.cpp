#include "velm/media/packet/frame_reassembler.hpp"

#include <algorithm>
#include <cstring>

#include "velm/media/packet/video_limits.hpp"
#include "velm/proto/media_datagram.hpp"

namespace velm::media {
namespace {

constexpr uint16_t kNotReceived = 0xFFFF;
constexpr uint32_t kHalfRange = 0x7FFF'FFFF;  // 2^31 - 1: neither older nor newer

}  // namespace

bool video_frame_older(uint32_t a, uint32_t b) {
  const uint32_t distance = b - a;
  return distance >= 1 && distance < kHalfRange;
}

uint32_t video_reference_frame_id(uint32_t frame_id, uint16_t distance) {
  const uint32_t reference = frame_id - distance;
  // 0 is never a frame's ID, so a count that reaches or passes it takes one step more.
  return frame_id != 0 && distance >= frame_id ? reference - 1 : reference;
}

FrameReassembler::FrameReassembler() = default;

size_t FrameReassembler::bytes_held() const {
  size_t held = output_.capacity();
  for (const FrameSlot& slot : slots_) {
    held += slot.data.capacity() + slot.packet_lengths.capacity() * sizeof(uint16_t);
  }
  return held;
}

size_t FrameReassembler::max_bytes_held() {
  const size_t frame = size_t{kMaxVideoFramePackets} * kMaxVideoFragment;
  return (kSlotCount + 1) * frame + kSlotCount * kMaxVideoFramePackets * sizeof(uint16_t);
}

velm::expected<std::optional<CompletedFrame>, proto::WireError>
FrameReassembler::accept_media_fragment(std::span<const uint8_t> datagram) {
  auto media = proto::parse_datagram_header(datagram);
  if (!media) return velm::unexpected(media.error());
  if (media->kind != proto::DatagramKind::Video) {
    return velm::unexpected(proto::WireError::WrongKind(proto::DatagramKind::Video, media->kind));
  }
  if (media->payload.size() < proto::kVideoPacketHeaderSize) {
    return velm::unexpected(
        proto::WireError::Truncated(proto::kVideoPacketHeaderSize, media->payload.size()));
  }
  auto header = proto::read_video_packet_header(media->payload);
  if (!header) return velm::unexpected(header.error());

  const std::span<const uint8_t> fragment = media->payload.subspan(proto::kVideoPacketHeaderSize);
  if ((header->flags & proto::VideoPacketHeader::kParity) != 0 || !epoch_ ||
      header->epoch != *epoch_ || header->data_packet_count > kMaxVideoFramePackets ||
      fragment.size() > kMaxVideoFragment) {
    return std::nullopt;
  }
  if (last_delivered_ && !video_frame_older(*last_delivered_, header->frame_id)) {
    return std::nullopt;
  }

  auto found = std::find_if(slots_.begin(), slots_.end(), [&](const FrameSlot& slot) {
    return slot.in_use && slot.frame_id == header->frame_id;
  });
  FrameSlot& slot = found != slots_.end() ? *found : open_slot(header->frame_id);
  if (found == slots_.end()) {
    slot.data_packet_count = header->data_packet_count;
    slot.capture_time_us = header->capture_time_us;
    slot.stream_id = header->stream_id;
    slot.epoch = header->epoch;
    slot.reference_distance = header->reference_distance;
    slot.keyframe = (header->flags & proto::VideoPacketHeader::kKeyframe) != 0;
    slot.received = 0;
    // Always 1400 now that longer fragments are refused; kept as a rule so the layout holds
    // should the cap ever change.
    slot.stride = std::max(kMaxVideoFragment, fragment.size());
    slot.packet_lengths.assign(slot.data_packet_count, kNotReceived);
    // Stale bytes beyond what is received are never read, so the area only ever grows.
    const size_t area = size_t{slot.data_packet_count} * slot.stride;
    if (slot.data.size() < area) {
      slot.data.reserve(area);  // exactly: growth by doubling would break the bound
      slot.data.resize(area);
    }
  }

  const uint16_t index = header->packet_index;
  if (fragment.size() > slot.stride || index >= slot.data_packet_count ||
      slot.packet_lengths[index] != kNotReceived) {
    return std::nullopt;
  }
  if (!fragment.empty()) {
    std::memcpy(slot.data.data() + index * slot.stride, fragment.data(), fragment.size());
  }
  slot.packet_lengths[index] = static_cast<uint16_t>(fragment.size());
  ++slot.received;
  if (slot.received < slot.data_packet_count) return std::nullopt;

  slot.in_use = false;
  const bool can_deliver = deliverable(slot);
  for (FrameSlot& other : slots_) {
    if (other.in_use && video_frame_older(other.frame_id, slot.frame_id)) give_up(other);
  }
  if (!can_deliver) {
    needs_keyframe_ = true;
    return std::nullopt;
  }
  return deliver(slot);
}

void FrameReassembler::start_epoch(uint8_t epoch) {
  epoch_ = epoch;
  for (FrameSlot& slot : slots_) slot.in_use = false;
  needs_keyframe_ = true;
  last_delivered_.reset();
}

FrameReassembler::FrameSlot& FrameReassembler::open_slot(uint32_t frame_id) {
  auto free = std::find_if(slots_.begin(), slots_.end(),
                           [](const FrameSlot& slot) { return !slot.in_use; });
  if (free == slots_.end()) {
    free = slots_.begin();
    for (auto it = slots_.begin() + 1; it != slots_.end(); ++it) {
      if (video_frame_older(it->frame_id, free->frame_id)) free = it;
    }
    give_up(*free);
  }
  free->in_use = true;
  free->frame_id = frame_id;
  return *free;
}

size_t FrameReassembler::give_up_incomplete_frames() {
  size_t given_up = 0;
  for (FrameSlot& slot : slots_) {
    if (!slot.in_use) continue;
    give_up(slot);
    ++given_up;
  }
  return given_up;
}

size_t FrameReassembler::incomplete_frames() const {
  size_t count = 0;
  for (const FrameSlot& slot : slots_) count += slot.in_use ? 1 : 0;
  return count;
}

void FrameReassembler::give_up(FrameSlot& slot) {
  slot.in_use = false;
  ++lost_;
  needs_keyframe_ = true;
}

bool FrameReassembler::deliverable(const FrameSlot& slot) const {
  if (slot.keyframe) return true;
  if (needs_keyframe_ || slot.reference_distance == 0 || !last_delivered_) return false;
  return *last_delivered_ == video_reference_frame_id(slot.frame_id, slot.reference_distance);
}

CompletedFrame FrameReassembler::deliver(const FrameSlot& slot) {
  size_t total = 0;
  for (uint16_t length : slot.packet_lengths) total += length;
  if (output_.size() < total) {
    output_.reserve(total);
    output_.resize(total);
  }
  size_t at = 0;
  for (size_t index = 0; index < slot.data_packet_count; ++index) {
    const uint16_t length = slot.packet_lengths[index];
    if (length != 0)
      std::memcpy(output_.data() + at, slot.data.data() + index * slot.stride, length);
    at += length;
  }
  output_length_ = total;
  if (slot.keyframe) needs_keyframe_ = false;
  last_delivered_ = slot.frame_id;
  return CompletedFrame{std::span<const uint8_t>(output_.data(), output_length_),
                        slot.frame_id,
                        slot.capture_time_us,
                        slot.stream_id,
                        slot.epoch,
                        slot.keyframe};
}

}  // namespace velm::media
