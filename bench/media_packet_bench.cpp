// The video path's own cost per frame: cutting a frame into datagrams on the host and putting
// it back together on the viewer, for the frames of a 1080p60 stream (a keyframe of ~200 KB
// each second, deltas of 20-40 KB between). The baseline copies the same bytes twice, once
// into a slot and once out of it: the copying reassembly cannot avoid. Compare the per-frame
// times of BM_PacketiseAndReassemble and BM_TwoCopies from one run.
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "velm/media/packet/frame_reassembler.hpp"
#include "velm/media/packet/video_packetiser.hpp"

namespace velm::media {
namespace {

// One second of frames: a keyframe and 59 deltas, sizes fixed so every run sees the same.
std::vector<std::vector<uint8_t>> one_second_of_frames() {
  std::vector<std::vector<uint8_t>> frames;
  for (size_t i = 0; i < 60; ++i) {
    const size_t size = i == 0 ? 200'000 : 20'000 + (i * 7'919) % 20'000;
    std::vector<uint8_t> frame(size);
    for (size_t b = 0; b < size; ++b) frame[b] = static_cast<uint8_t>(b * 31 + i);
    frames.push_back(std::move(frame));
  }
  return frames;
}

void BM_PacketiseAndReassemble(benchmark::State& state) {
  const auto frames = one_second_of_frames();
  const size_t max_datagram = static_cast<size_t>(state.range(0));
  VideoPacketiser packetiser;
  FrameReassembler reassembler;
  reassembler.start_epoch(1);
  size_t next = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const auto& frame = frames[next];
    auto cut =
        packetiser.packetise({frame, next == 0, 0}, max_datagram, {.stream_id = 1, .epoch = 1});
    for (auto datagram : cut->datagrams) {
      auto result = reassembler.accept_media_fragment(datagram);
      if (result && *result) benchmark::DoNotOptimize((*result)->bytes.data());
    }
    bytes += static_cast<int64_t>(frame.size());
    next = (next + 1) % frames.size();
  }
  if (reassembler.lost() != 0) state.SkipWithError("frames were lost");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_PacketiseAndReassemble)->Arg(1200)->Arg(1400);

void BM_TwoCopies(benchmark::State& state) {
  const auto frames = one_second_of_frames();
  std::vector<uint8_t> slot(200'000);
  std::vector<uint8_t> output(200'000);
  size_t next = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const auto& frame = frames[next];
    std::memcpy(slot.data(), frame.data(), frame.size());
    benchmark::ClobberMemory();
    std::memcpy(output.data(), slot.data(), frame.size());
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
    bytes += static_cast<int64_t>(frame.size());
    next = (next + 1) % frames.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_TwoCopies);

}  // namespace
}  // namespace velm::media
