// The Linux codec path per 1080p frame: swscale conversion on 1 and 4 threads, libx264 encode
// at ultrafast and superfast on 4 threads, libavcodec decode; each labelled with the figures
// measured on this machine kind before (notes/media-on-linux.md). Then the keyframe policy: a
// still text-like desktop at 16 Mbit/s with a VBV of four frame intervals against half a second,
// side by side: keyframe size and luma PSNR, and PSNR after 10 and 30 resubmissions.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "linux/av_picture.hpp"
#include "linux/libav_decoder.hpp"
#include "linux/libav_encoder_backends.hpp"
#include "linux/memory_bgrx_image.hpp"
#include "linux/swscale_converter.hpp"

namespace velm::media::linux_platform {
namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kFps = 60;
constexpr uint32_t kBitrate = 16'000'000;
constexpr int kVariants = 8;  // distinct desktop images cycled so every frame changes

struct Packet {
  std::vector<uint8_t> bytes;
  bool keyframe = false;
};

// Drives a transform on the calling thread: input request, submit, packet.
class SyncEncoder {
 public:
  SyncEncoder(uint32_t bitrate, const X264Settings& x264) {
    auto transform = open_x264_transform({kWidth, kHeight, kFps, bitrate}, x264);
    if (transform) {
      transform_ = std::move(*transform);
      if (!transform_->begin_streaming()) transform_.reset();
    }
  }
  ~SyncEncoder() {
    if (transform_) transform_->shutdown();
  }
  bool ready() const { return transform_ != nullptr; }

  bool encode(EncoderInputSlot& slot, bool keyframe, Packet& packet) {
    if (transform_->wait_event() != TransformEvent::InputWanted) return false;
    if (keyframe) transform_->force_keyframe();
    if (!transform_->submit_input(slot, 0, 0)) return false;
    if (transform_->wait_event() != TransformEvent::OutputReady) return false;
    auto output = transform_->take_output(packet.bytes);
    if (!output || !output->has_value()) return false;
    packet.keyframe = (*output)->keyframe;
    return true;
  }

 private:
  std::shared_ptr<LibavTransform> transform_;
};

// Distinct desktop images, each converted once into its own slot.
struct Pictures {
  std::vector<std::unique_ptr<MemoryBgrxImage>> images;
  std::vector<std::unique_ptr<SwscaleConverter>> converters;
  std::vector<std::unique_ptr<EncoderInputSlot>> slots;

  explicit Pictures(int count) {
    for (int i = 0; i < count; ++i) {
      auto image = std::make_unique<MemoryBgrxImage>(kWidth, kHeight);
      draw_desktop_like(*image, static_cast<uint32_t>(i));
      auto converter =
          SwscaleConverter::create(*image, ConverterFormat{kWidth, kHeight, kWidth, kHeight});
      if (!converter) return;
      auto slot = (*converter)->create_slot();
      if (!slot || !(*converter)->convert(**slot)) return;
      images.push_back(std::move(image));
      converters.push_back(std::move(*converter));
      slots.push_back(std::move(*slot));
    }
  }
  bool ready(int count) const { return static_cast<int>(slots.size()) == count; }
};

double luma_psnr(const AVFrame& a, const AVFrame& b) {
  double squared = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const double d =
          static_cast<double>(a.data[0][y * a.linesize[0] + x]) - b.data[0][y * b.linesize[0] + x];
      squared += d * d;
    }
  }
  const double mse = squared / (static_cast<double>(a.width) * a.height);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

void BM_Convert1080p(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<MemoryBgrxImage>> images;
  for (int i = 0; i < 2; ++i) {
    images.push_back(std::make_unique<MemoryBgrxImage>(kWidth, kHeight));
    draw_desktop_like(*images.back(), static_cast<uint32_t>(i));
  }
  std::vector<std::unique_ptr<SwscaleConverter>> converters;
  for (auto& image : images) {
    auto converter = SwscaleConverter::create(
        *image, ConverterFormat{kWidth, kHeight, kWidth, kHeight, AV_PIX_FMT_NV12, threads});
    if (!converter) return state.SkipWithError(converter.error().message().c_str());
    converters.push_back(std::move(*converter));
  }
  auto slot = converters[0]->create_slot();
  if (!slot) return state.SkipWithError("no slot");
  size_t i = 0;
  for (auto _ : state) {
    if (!converters[i++ % converters.size()]->convert(**slot)) {
      return state.SkipWithError("convert failed");
    }
  }
  state.SetLabel(threads == 1 ? "notes: 4.2-4.6 ms single-threaded"
                              : "notes: 1.6-2.1 ms on 4 threads");
}
// 1 and 4 are the notes' figures; the converter's own setting beside them.
BENCHMARK(BM_Convert1080p)
    ->Arg(1)
    ->Arg(4)
    ->Arg(kConverterThreads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Encode1080p(benchmark::State& state) {
  X264Settings x264;
  x264.preset = state.range(0) == 0 ? "ultrafast" : "superfast";
  x264.threads = 4;
  Pictures pictures(kVariants);
  if (!pictures.ready(kVariants)) return state.SkipWithError("no pictures");
  SyncEncoder encoder(kBitrate, x264);
  if (!encoder.ready()) return state.SkipWithError("no encoder");
  Packet packet;
  size_t frame = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    if (!encoder.encode(*pictures.slots[frame % kVariants], frame == 0, packet)) {
      return state.SkipWithError("encode failed");
    }
    bytes += packet.bytes.size();
    ++frame;
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(frame);
  state.SetLabel(x264.preset + (state.range(0) == 0 ? ", notes: 4.2 ms" : ", notes: 6.5 ms"));
}
BENCHMARK(BM_Encode1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Decode1080p(benchmark::State& state) {
  constexpr int kFrames = 60;
  Pictures pictures(kVariants);
  if (!pictures.ready(kVariants)) return state.SkipWithError("no pictures");
  std::vector<Packet> packets(kFrames);
  {
    SyncEncoder encoder(kBitrate, X264Settings{});
    if (!encoder.ready()) return state.SkipWithError("no encoder");
    for (int i = 0; i < kFrames; ++i) {
      if (!encoder.encode(*pictures.slots[i % kVariants], i == 0, packets[i])) {
        return state.SkipWithError("encode failed");
      }
    }
  }
  auto decoder = LibavH264Decoder::create();
  if (!decoder) return state.SkipWithError(decoder.error().message().c_str());
  size_t frame = 0;
  for (auto _ : state) {
    const Packet& packet = packets[frame++ % kFrames];
    auto decoded = (*decoder)->decode(packet.bytes, packet.keyframe);
    if (!decoded || !decoded->has_value()) return state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetLabel("notes: 1.4 ms (6 slices, 6 slice threads)");
}
BENCHMARK(BM_Decode1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg: the VBV buffer in frame intervals; 4 is the chosen setting, 30 is half a second at 60 fps.
void BM_KeyframePolicy(benchmark::State& state) {
  X264Settings x264;
  x264.vbv_frame_intervals = static_cast<uint32_t>(state.range(0));
  Pictures pictures(1);
  if (!pictures.ready(1)) return state.SkipWithError("no picture");
  const AVFrame& source = static_cast<AvInputSlot&>(*pictures.slots[0]).frame();
  double keyframe_bytes = 0;
  double psnr_keyframe = 0;
  double psnr_10 = 0;
  double psnr_30 = 0;
  for (auto _ : state) {
    SyncEncoder encoder(kBitrate, x264);
    auto decoder = LibavH264Decoder::create();
    if (!encoder.ready() || !decoder) return state.SkipWithError("no encoder or decoder");
    Packet packet;
    for (uint32_t i = 0; i <= x264.keyframe_resubmissions; ++i) {
      if (!encoder.encode(*pictures.slots[0], i == 0, packet)) {
        return state.SkipWithError("encode failed");
      }
      auto decoded = (*decoder)->decode(packet.bytes, packet.keyframe);
      if (!decoded || !decoded->has_value()) return state.SkipWithError("decode failed");
      const double psnr =
          luma_psnr(source, static_cast<const AvPicture&>(*(*decoded)->picture).frame());
      if (i == 0) {
        keyframe_bytes = static_cast<double>(packet.bytes.size());
        psnr_keyframe = psnr;
      }
      if (i == 10) psnr_10 = psnr;
      if (i == 30) psnr_30 = psnr;
    }
  }
  state.counters["keyframe_KB"] = keyframe_bytes / 1000;
  state.counters["keyframe_dB"] = psnr_keyframe;
  state.counters["after10_dB"] = psnr_10;
  state.counters["after30_dB"] = psnr_30;
  state.SetLabel(state.range(0) == 4 ? "4 intervals; decided: 107 KB, 26.6 / 37.3 / 50.6 dB"
                                     : "0.5 s; decided: 256 KB at 37.3 dB");
}
BENCHMARK(BM_KeyframePolicy)
    ->Arg(4)
    ->Arg(kFps / 2)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace velm::media::linux_platform
