// Frame reassembly over any sequence of datagrams and epoch starts. The input is a list of
// operations, each chosen by its first byte modulo 3:
//   0: a raw datagram: u16 length (little-endian), then that many bytes (fewer at the end);
//   1: a video datagram built from fields: u32 frame_id, u16 packet_index, u16 count, u8 flags,
//      u8 epoch, u16 reference_distance, u16 fragment length, u8 fill (the fragment is
//      fill, fill + 1, ...), so long fragments and large counts cost a few input bytes;
//   2: start_epoch with the next byte.
// Checked after every step: memory stays within the bound, and a delivered frame is one the
// input could form: the concatenation, in packet order, of fragments of at most 1,400 bytes
// that the input gave for that frame ID and epoch, as many as a datagram of that frame
// announced; IDs handed out within one epoch increase.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "velm/media/packet/frame_reassembler.hpp"
#include "velm/proto/media_datagram.hpp"

namespace {

using velm::media::FrameReassembler;
using namespace velm::proto;

class Input {
 public:
  explicit Input(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool empty() const { return at_ >= bytes_.size(); }
  uint8_t u8() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, bytes_.size() - std::min(at_, bytes_.size()));
    auto out = bytes_.subspan(at_, n);
    at_ += n;
    return out;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

using FrameKey = std::pair<uint8_t, uint32_t>;  // epoch, frame_id

struct Seen {
  std::set<uint16_t> counts;                                     // data_packet_count announced
  std::map<uint16_t, std::set<std::vector<uint8_t>>> fragments;  // by packet index, <= 1400 B
};

// Whether `frame` splits into fragments 0 ... count - 1 taken from `seen`, for one of the
// counts a datagram of the frame announced.
bool could_form(std::span<const uint8_t> frame, const Seen& seen) {
  std::set<size_t> positions = {0};
  for (uint32_t index = 0; index < 4096 && !positions.empty(); ++index) {
    if (seen.counts.contains(static_cast<uint16_t>(index)) && positions.contains(frame.size())) {
      return true;
    }
    auto pieces = seen.fragments.find(static_cast<uint16_t>(index));
    if (pieces == seen.fragments.end()) return false;
    std::set<size_t> next;
    for (size_t at : positions) {
      for (const auto& piece : pieces->second) {
        if (at + piece.size() <= frame.size() &&
            std::equal(piece.begin(), piece.end(), frame.begin() + at)) {
          next.insert(at + piece.size());
        }
      }
    }
    positions = std::move(next);
  }
  return seen.counts.contains(4096) && positions.contains(frame.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(std::span(data, size));
  FrameReassembler reassembler;
  std::map<FrameKey, Seen> seen;
  std::optional<uint32_t> last_in_epoch;
  std::vector<uint8_t> built;

  while (!input.empty()) {
    const uint8_t op = input.u8() % 3;
    if (op == 2) {
      reassembler.start_epoch(input.u8());
      last_in_epoch.reset();
      continue;
    }
    std::span<const uint8_t> datagram;
    if (op == 0) {
      datagram = input.take(input.u16());
    } else {
      VideoPacketHeader header;
      header.frame_id = input.u32();
      header.packet_index = input.u16();
      header.data_packet_count = input.u16();
      header.flags = input.u8();
      header.epoch = input.u8();
      header.reference_distance = input.u16();
      const uint16_t length = input.u16();
      const uint8_t fill = input.u8();
      built.assign(kMediaHeaderSize + kVideoPacketHeaderSize + length, 0);
      for (size_t i = 0; i < length; ++i) {
        built[kMediaHeaderSize + kVideoPacketHeaderSize + i] = static_cast<uint8_t>(fill + i);
      }
      (void)write_datagram_header(0, DatagramKind::Video, built);
      // Field combinations the writer refuses go out as whatever header bytes it left (zeros).
      (void)write_video_packet_header(header, std::span(built).subspan(kMediaHeaderSize));
      datagram = built;
    }

    // What this datagram offers, as the reassembler would read it.
    if (auto media = parse_datagram_header(datagram); media && media->kind == DatagramKind::Video) {
      if (auto header = read_video_packet_header(media->payload)) {
        const auto fragment = media->payload.subspan(kVideoPacketHeaderSize);
        Seen& entry = seen[{header->epoch, header->frame_id}];
        entry.counts.insert(header->data_packet_count);
        if (fragment.size() <= 1400 && header->packet_index < 4096) {
          entry.fragments[header->packet_index].emplace(fragment.begin(), fragment.end());
        }
      }
    }

    auto result = reassembler.accept_media_fragment(datagram);
    if (reassembler.bytes_held() > FrameReassembler::max_bytes_held()) __builtin_trap();
    if (!result || !*result) continue;
    const auto& frame = **result;
    if (reassembler.epoch() != frame.epoch) __builtin_trap();
    auto found = seen.find({frame.epoch, frame.frame_id});
    if (found == seen.end() || !could_form(frame.bytes, found->second)) __builtin_trap();
    if (last_in_epoch && !velm::media::video_frame_older(*last_in_epoch, frame.frame_id)) {
      __builtin_trap();
    }
    last_in_epoch = frame.frame_id;
  }
  return 0;
}
