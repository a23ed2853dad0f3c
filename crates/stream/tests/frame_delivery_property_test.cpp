// Ten thousand frames per link through the whole video path of a stream — packetiser, the
// seeded link model, the reassembler and the fake decoder — with keyframes sent on request
// after a modelled delay, frame IDs that wrap, epoch changes and changing datagram sizes.
// Each frame is a toy-codec frame, so the decoder itself checks that a delta is decoded only
// on the frame it references. Set VELM_PROPERTY_SEED to repeat a failing run; the seed is in
// every failure's trace.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/datagram_link_model.hpp"
#include "support/fake_decoder.hpp"
#include "support/toy_codec.hpp"
#include "velm/media/packet/frame_reassembler.hpp"
#include "velm/media/packet/video_packetiser.hpp"
#include "velm/proto/media_datagram.hpp"

namespace velm::stream {
namespace {

using core::testing::DatagramLinkModel;
using core::testing::DatagramLinkOptions;
using media::CompletedFrame;
using media::FrameReassembler;
using media::video_frame_older;
using media::VideoPacketiser;
using media::testing::FakeDecoder;
using media::testing::FakePicture;
using media::testing::ToyFrame;

constexpr int kFrames = 10'000;
// Steps are frame intervals (60 per second). A keyframe request reaches the encoder this many
// frames after the viewer sends it, and the viewer sends at most one per limiter period.
constexpr int kRequestDelay = 6;
constexpr int kRequestLimit = 15;
constexpr uint32_t kFirstFrameId = 0xFFFF'FFFF - 40;

struct LinkCase {
  std::string name;
  double loss = 0;
  double duplication = 0;
  size_t reorder_window = 0;
  int config_delay = 0;  // frames between an epoch change and the viewer starting it
  // About one frame in this many is too large for 4,096 datagrams (0: none); the host refuses
  // it, and the frame after it must not be decoded on it.
  int oversized_every = 0;
  bool lossless = false;  // the link neither loses nor reorders: everything arrives
  uint64_t seed = 1;
};

// What the host sent for one frame ID.
struct SentFrame {
  uint8_t epoch = 0;
  ToyFrame toy;
  std::vector<uint8_t> bytes;
  bool refused = false;
};

// What the reassembler is bound to do with its slots, kept from the datagrams alone and the
// frames it was seen to deliver: frames open (at most six, the oldest evicted), a complete one
// frees its slot and gives up every older one, a new epoch frees all. Its give-ups must equal
// lost() after every datagram.
class SlotAccount {
 public:
  // Returns the frame ID when this datagram completes a frame.
  std::optional<uint32_t> feed(const proto::VideoPacketHeader& header,
                               std::optional<uint32_t> last_delivered) {
    if (last_delivered && !video_frame_older(*last_delivered, header.frame_id)) return {};
    auto open = open_.find(header.frame_id);
    if (open == open_.end()) {
      if (open_.size() == FrameReassembler::kSlotCount) {
        auto oldest = open_.begin();
        for (auto it = open_.begin(); it != open_.end(); ++it) {
          if (video_frame_older(it->first, oldest->first)) oldest = it;
        }
        open_.erase(oldest);
        ++given_up_;
      }
      open = open_.emplace(header.frame_id, Packets{std::vector<bool>(header.data_packet_count), 0})
                 .first;
    }
    Packets& packets = open->second;
    if (header.packet_index >= packets.seen.size() || packets.seen[header.packet_index]) return {};
    packets.seen[header.packet_index] = true;
    if (++packets.received < packets.seen.size()) return {};
    const uint32_t complete = header.frame_id;
    open_.erase(open);
    std::erase_if(open_, [&](const auto& entry) {
      const bool older = video_frame_older(entry.first, complete);
      given_up_ += older ? 1 : 0;
      return older;
    });
    return complete;
  }
  void start_epoch() { open_.clear(); }
  uint64_t given_up() const { return given_up_; }

 private:
  struct Packets {
    std::vector<bool> seen;
    size_t received = 0;
  };
  std::map<uint32_t, Packets> open_;
  uint64_t given_up_ = 0;
};

// Keyframes that reach the viewer whole, in its epoch, before any datagram of a later frame:
// nothing can stop such a keyframe, so each one must restore delivery.
class CleanArrivals {
 public:
  void feed(const proto::VideoPacketHeader& header, bool in_viewer_epoch) {
    Arrival& arrival = arrivals_[header.frame_id];
    if (arrival.seen.empty()) {
      arrival.seen.resize(header.data_packet_count);
      arrival.clean = in_viewer_epoch && !(newest_ && video_frame_older(header.frame_id, *newest_));
    }
    if (!in_viewer_epoch) arrival.clean = false;
    if (!newest_ || video_frame_older(*newest_, header.frame_id)) {
      newest_ = header.frame_id;
      for (auto& [id, other] : arrivals_) {
        if (video_frame_older(id, header.frame_id) && !other.complete) other.clean = false;
      }
    }
    if (header.packet_index < arrival.seen.size() && !arrival.seen[header.packet_index]) {
      arrival.seen[header.packet_index] = true;
      arrival.complete = ++arrival.received == arrival.seen.size();
    }
  }
  // True when the frame has just become complete while clean.
  bool completed_clean(uint32_t frame_id) const {
    auto it = arrivals_.find(frame_id);
    return it != arrivals_.end() && it->second.complete && it->second.clean;
  }
  void start_epoch() {
    for (auto& [id, arrival] : arrivals_) arrival.clean = false;
    newest_.reset();
  }
  void forget_older_than(uint32_t frame_id) {
    std::erase_if(arrivals_,
                  [&](const auto& entry) { return video_frame_older(entry.first, frame_id - 64); });
  }

 private:
  struct Arrival {
    std::vector<bool> seen;
    size_t received = 0;
    bool complete = false;
    bool clean = false;
  };
  std::map<uint32_t, Arrival> arrivals_;
  std::optional<uint32_t> newest_;
};

struct RunSummary {
  uint64_t sent = 0;
  uint64_t refused = 0;
  uint64_t delivered = 0;
  uint64_t clean_keyframes = 0;
  uint64_t lost = 0;
  uint64_t epochs = 0;
};

size_t frame_size(std::mt19937_64& random, bool keyframe) {
  auto between = [&](size_t low, size_t high) {
    return std::uniform_int_distribution<size_t>(low, high)(random);
  };
  // Keyframes are often small enough to cross a 5 % loss link whole, or the stream would
  // never recover and the run would show nothing about recovery.
  if (keyframe) return between(0, 9) < 4 ? between(1'000, 20'000) : between(20'000, 300'000);
  const size_t kind = between(0, 99);
  if (kind < 60) return between(0, 4'000);
  if (kind < 95) return between(4'000, 40'000);
  return between(40'000, 300'000);
}

uint64_t seed_for(const LinkCase& link) {
  if (const char* text = std::getenv("VELM_PROPERTY_SEED")) return std::strtoull(text, nullptr, 10);
  return link.seed;
}

RunSummary run_frames(const LinkCase& link, uint64_t seed) {
  std::mt19937_64 random(seed);
  DatagramLinkModel model(DatagramLinkOptions{.seed = seed,
                                              .loss = link.loss,
                                              .duplication = link.duplication,
                                              .reorder_window = link.reorder_window,
                                              .datagram_size = 1200});
  RunSummary summary;

  // Host side.
  const std::vector<uint8_t> oversized_bytes(4096 * 1376 + 5000);
  uint8_t host_epoch = 200;
  VideoPacketiser packetiser(kFirstFrameId);
  std::map<uint32_t, SentFrame> sent;  // recent frames by ID
  std::optional<uint64_t> last_encoded;
  bool force_keyframe = true;
  std::vector<int> request_arrivals;
  int next_epoch_change = 1500 + static_cast<int>(random() % 1500);
  int next_size_change = 0;
  std::vector<std::pair<int, uint8_t>> epoch_starts = {{0, host_epoch}};

  // Viewer side.
  FrameReassembler reassembler;
  FakeDecoder decoder;
  SlotAccount slots;
  CleanArrivals arrivals;
  std::optional<uint32_t> last_delivered_id;  // since the viewer's last epoch start
  std::optional<uint32_t> ever_delivered_id;
  std::optional<ToyFrame> last_delivered_toy;
  std::optional<int> last_request;

  auto viewer_takes = [&](const std::vector<uint8_t>& datagram) {
    auto media_header = proto::parse_datagram_header(datagram);
    ASSERT_TRUE(media_header.has_value());
    auto header = proto::read_video_packet_header(media_header->payload);
    ASSERT_TRUE(header.has_value());
    const bool in_epoch = reassembler.epoch() == header->epoch;
    arrivals.feed(*header, in_epoch);
    std::optional<uint32_t> completes;
    if (in_epoch) completes = slots.feed(*header, last_delivered_id);
    const bool wanted_keyframe = reassembler.needs_keyframe();

    const uint64_t lost_before = reassembler.lost();
    auto result = reassembler.accept_media_fragment(datagram);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_EQ(reassembler.lost(), slots.given_up()) << "frame " << header->frame_id;
    // Every loss, and every complete frame it cannot hand out, makes it ask for a keyframe,
    // unless the frame that overtook the lost ones is itself a keyframe it hands out.
    const bool keyframe_out = *result && (*result)->keyframe;
    if ((reassembler.lost() != lost_before || (completes && !*result)) && !keyframe_out) {
      ASSERT_TRUE(reassembler.needs_keyframe());
    }
    const auto completed_sent = completes ? sent.find(*completes) : sent.end();
    const bool must_deliver = completed_sent != sent.end() &&
                              arrivals.completed_clean(*completes) &&
                              completed_sent->second.toy.keyframe;
    if (must_deliver) ++summary.clean_keyframes;
    if (!*result) {
      ASSERT_FALSE(must_deliver) << "a keyframe that arrived whole and first was not delivered: "
                                 << header->frame_id;
      return;
    }

    const CompletedFrame& frame = **result;
    ASSERT_EQ(completes, frame.frame_id) << "delivered a frame that was not complete";
    auto found = sent.find(frame.frame_id);
    ASSERT_NE(found, sent.end()) << "delivered an unknown or long-gone frame " << frame.frame_id;
    const SentFrame& original = found->second;
    ASSERT_FALSE(original.refused);
    ASSERT_EQ(frame.epoch, original.epoch);
    ASSERT_EQ(frame.keyframe, original.toy.keyframe);
    ASSERT_TRUE(std::equal(frame.bytes.begin(), frame.bytes.end(), original.bytes.begin(),
                           original.bytes.end()))
        << "frame " << frame.frame_id << " differs from what was sent";
    // IDs only grow, across epochs too: a new pipeline carries the numbering on.
    if (ever_delivered_id) {
      ASSERT_TRUE(video_frame_older(*ever_delivered_id, frame.frame_id))
          << frame.frame_id << " after " << *ever_delivered_id;
    }
    ever_delivered_id = frame.frame_id;
    if (!frame.keyframe) {
      ASSERT_FALSE(wanted_keyframe) << "a delta frame delivered while a keyframe was wanted";
      ASSERT_TRUE(last_delivered_toy.has_value());
      ASSERT_EQ(original.toy.reference, last_delivered_toy->frame_index)
          << "delta frame " << frame.frame_id << " on a reference that was not delivered last";
    }

    auto decoded = decoder.decode(frame.bytes, frame.keyframe);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    ASSERT_TRUE(decoded->has_value());
    auto& picture = static_cast<FakePicture&>(*(*decoded)->picture);
    ASSERT_EQ(picture.frame(), original.toy);
    ASSERT_TRUE(picture.mark_presented());

    last_delivered_id = frame.frame_id;
    last_delivered_toy = original.toy;
    ++summary.delivered;
  };

  auto start_viewer_epoch = [&](uint8_t epoch) {
    reassembler.start_epoch(epoch);
    slots.start_epoch();
    arrivals.start_epoch();
    last_delivered_id.reset();
    last_delivered_toy.reset();
  };

  for (int step = 0; step < kFrames; ++step) {
    if (step == next_size_change) {
      model.set_datagram_size(256 + random() % (1400 - 256 + 1));
      next_size_change = step + 200 + static_cast<int>(random() % 600);
    }
    if (step == next_epoch_change) {
      // A new pipeline: the next epoch, numbering carried on, a new encoder starting on a
      // keyframe.
      packetiser = VideoPacketiser(packetiser.next_frame_id());
      ++host_epoch;
      ++summary.epochs;
      epoch_starts.emplace_back(step, host_epoch);
      force_keyframe = true;
      last_encoded.reset();
      next_epoch_change = step + 1500 + static_cast<int>(random() % 1500);
    }
    // The viewer learns of an epoch from the media-control stream, possibly after its frames.
    for (const auto& [at, epoch] : epoch_starts) {
      if (at + link.config_delay == step) start_viewer_epoch(epoch);
    }

    const bool requested = std::erase(request_arrivals, step) > 0;
    ToyFrame toy;
    toy.frame_index = static_cast<uint64_t>(step);
    toy.keyframe = force_keyframe || requested || !last_encoded;
    toy.reference = toy.keyframe ? ToyFrame::kNoReference : last_encoded.value_or(0);
    toy.image_checksum = random();
    force_keyframe = false;
    size_t size = frame_size(random, toy.keyframe);
    const size_t room = media::video_datagram_size(model.datagram_size()) - 24;
    const bool oversized =
        link.oversized_every > 0 && static_cast<int>(random() % link.oversized_every) == 0;
    // An oversized frame never reaches the viewer, so its bytes need not be a toy frame.
    SentFrame frame{
        host_epoch, toy,
        oversized ? std::vector<uint8_t>{} : media::testing::encode_toy_frame(toy, size), false};
    const std::span<const uint8_t> bytes =
        oversized
            ? std::span<const uint8_t>(oversized_bytes).first(4096 * room + 1 + random() % 5000)
            : std::span<const uint8_t>(frame.bytes);
    const uint32_t frame_id = packetiser.next_frame_id();
    auto cut = packetiser.packetise({bytes, toy.keyframe, static_cast<uint64_t>(step) * 16'667},
                                    model.datagram_size(), {.stream_id = 1, .epoch = host_epoch});
    ++summary.sent;
    last_encoded = toy.frame_index;
    if (!cut) {
      EXPECT_TRUE(oversized) << cut.error().message();
      frame.refused = true;
      ++summary.refused;
    } else {
      EXPECT_EQ(cut->frame_id, frame_id);
      for (auto datagram : cut->datagrams) EXPECT_TRUE(model.send(datagram).has_value());
    }
    sent[frame_id] = std::move(frame);
    std::erase_if(
        sent, [&](const auto& entry) { return video_frame_older(entry.first, frame_id - 256); });
    arrivals.forget_older_than(frame_id);

    for (const auto& datagram : model.take_delivered()) {
      viewer_takes(datagram);
      if (::testing::Test::HasFatalFailure()) return summary;
    }

    if (reassembler.needs_keyframe() && (!last_request || step - *last_request >= kRequestLimit)) {
      last_request = step;
      request_arrivals.push_back(step + kRequestDelay);
    }
  }
  for (const auto& datagram : model.flush()) {
    viewer_takes(datagram);
    if (::testing::Test::HasFatalFailure()) return summary;
  }
  summary.lost = reassembler.lost();
  EXPECT_EQ(decoder.failures(), 0u);
  EXPECT_EQ(decoder.ledger()->reused_before_presented(), 0u);
  return summary;
}

void PrintTo(const LinkCase& link, std::ostream* out) { *out << link.name; }

class FrameDeliveryProperty : public ::testing::TestWithParam<LinkCase> {};

TEST_P(FrameDeliveryProperty, DeliversExactlyTheFramesTheDecoderCanUse) {
  const LinkCase& link = GetParam();
  const uint64_t seed = seed_for(link);
  SCOPED_TRACE(link.name + ", VELM_PROPERTY_SEED=" + std::to_string(seed));
  const RunSummary summary = run_frames(link, seed);
  if (HasFatalFailure()) return;

  std::cout << "[ summary  ] " << link.name << ": sent " << summary.sent << ", refused "
            << summary.refused << ", delivered " << summary.delivered << ", lost " << summary.lost
            << ", keyframes that arrived whole and first " << summary.clean_keyframes
            << ", epoch changes " << summary.epochs << "\n";
  EXPECT_EQ(summary.sent, static_cast<uint64_t>(kFrames));
  EXPECT_GE(summary.epochs, 2u);
  if (link.lossless) {
    EXPECT_EQ(summary.delivered, summary.sent);
    EXPECT_EQ(summary.lost, 0u);
  } else {
    // The link must have hurt, or the run proves nothing about recovery.
    EXPECT_GT(summary.lost + summary.refused, 0u);
    EXPECT_GT(summary.clean_keyframes, 0u);
  }
  if (link.oversized_every > 0) {
    EXPECT_GT(summary.refused, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, FrameDeliveryProperty,
    ::testing::Values(
        LinkCase{.name = "clear", .lossless = true, .seed = 11},
        LinkCase{.name = "duplication", .duplication = 0.05, .lossless = true, .seed = 12},
        LinkCase{.name = "oversized frames on a clear link", .oversized_every = 250, .seed = 16},
        LinkCase{.name = "reordering",
                 .duplication = 0.02,
                 .reorder_window = 16,
                 .config_delay = 2,
                 .seed = 13},
        LinkCase{.name = "1% loss",
                 .loss = 0.01,
                 .duplication = 0.01,
                 .reorder_window = 4,
                 .config_delay = 2,
                 .oversized_every = 1000,
                 .seed = 14},
        LinkCase{.name = "5% loss",
                 .loss = 0.05,
                 .duplication = 0.02,
                 .reorder_window = 4,
                 .config_delay = 3,
                 .oversized_every = 1000,
                 .seed = 15}),
    [](const ::testing::TestParamInfo<LinkCase>& param) {
      std::string name;
      for (char c : param.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

}  // namespace
}  // namespace velm::stream
