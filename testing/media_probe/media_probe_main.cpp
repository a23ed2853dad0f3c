// velm-media-probe: runs the Linux media platform on one X display the way a host and a viewer
// on one machine would (capture, the encoder core over the chosen backend, decode, present
// into a viewer window) and reports what each stage does, one JSON object per line. Exit
// code 0 when every check passes, 1 when one fails or a step breaks, 2 on bad options.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "content_window.hpp"
#include "injection_check.hpp"
#include "linux/av_picture.hpp"
#include "linux/bgrx_image.hpp"
#include "linux/libav_decoder.hpp"
#include "linux/libav_encoder_backends.hpp"
#include "linux/x11_display_source.hpp"
#include "linux/x11_presenter.hpp"
#include "linux/x11_viewer_window.hpp"
#include "probe_measures.hpp"
#include "probe_options.hpp"
#include "velm/media/encoder/h264_encoder.hpp"
#include "velm/media/time_base.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace velm::media_probe {
namespace {

using nlohmann::json;
using namespace velm::media;
using namespace velm::media::linux_platform;
using Clock = std::chrono::steady_clock;

// Waits for one encoded frame; far above any encoder's time per frame.
constexpr auto kOutputWait = std::chrono::seconds(2);
// The content window: small enough to leave most of the display as it is, big enough that
// its noise pushes the encoder to its rate limit.
constexpr uint32_t kContentWidth = 480;
constexpr uint32_t kContentHeight = 270;
// The PSNR of every n-th frame: comparing whole pictures costs as much as a stage.
constexpr uint64_t kPsnrEvery = 10;
// Frames of noise per bit rate; the rate control settles within its buffer of four frames, so
// only the last kRateMeasured of each run are compared.
constexpr int kRateFrames = 24;
constexpr int kRateMeasured = 12;
constexpr uint32_t kLowerBitrate = 4'000'000;
// At a quarter of the rate the frames must shrink to at most this share of their size.
constexpr double kRateShrinkLimit = 0.6;
// A decoded picture far below this against its capture means the colours or planes are wrong.
constexpr double kPsnrFloorDb = 20.0;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void print(const json& line) { std::cout << line.dump() << '\n' << std::flush; }

int fail_step(std::string_view step, const MediaError& error) {
  print({{"error", error.message()}, {"step", step}});
  return 1;
}

// One frame through every stage.
struct FrameResult {
  EncodedFrame encoded;
  double capture_ms = 0;
  double convert_ms = 0;  // the submission: conversion into a slot and handing it over
  double encode_ms = 0;   // from the submission to the encoded frame, conversion included
  double decode_ms = 0;
  double present_ms = 0;
  std::optional<double> psnr_db;
};

// The host's and the viewer's pieces on one thread, stage after stage.
class Pipeline {
 public:
  Pipeline(DesktopDuplication& duplication, H264Encoder& encoder, EncodedFrameReceiver receiver,
           std::unique_ptr<H264Decoder> decoder, std::unique_ptr<X11ViewerWindow> window,
           std::unique_ptr<X11Presenter> presenter)
      : duplication_(duplication),
        encoder_(encoder),
        receiver_(std::move(receiver)),
        decoder_(std::move(decoder)),
        window_(std::move(window)),
        presenter_(std::move(presenter)) {}

  // Captures (none when the display did not change within `wait_ms`), encodes, decodes and
  // presents one frame; with `psnr`, compares the decoded picture with the captured one.
  MediaResult<std::optional<FrameResult>> step(uint32_t wait_ms, bool psnr) {
    FrameResult result;
    const auto capture_start = Clock::now();
    auto frame = duplication_.acquire(wait_ms);
    if (!frame) return velm::unexpected(std::move(frame.error()));
    if (!frame->has_value() || !(*frame)->image_changed) return std::optional<FrameResult>();
    result.capture_ms = milliseconds_since(capture_start);

    const auto encode_start = Clock::now();
    auto submitted = submit_encoder_frame(encoder_, (*frame)->capture_us, kOutputWait);
    if (!submitted) return velm::unexpected(std::move(submitted.error()));
    if (!*submitted) return velm::unexpected(unavailable("an input request from the encoder"));
    result.convert_ms = milliseconds_since(encode_start);
    auto encoded = receiver_.receive_for(kOutputWait);
    if (!encoded) return velm::unexpected(unavailable("an encoded frame"));
    result.encode_ms = milliseconds_since(encode_start);
    result.encoded = std::move(*encoded);

    const auto decode_start = Clock::now();
    auto decoded = decoder_->decode(result.encoded.bytes, result.encoded.keyframe);
    if (!decoded) return velm::unexpected(std::move(decoded.error()));
    result.decode_ms = milliseconds_since(decode_start);
    if (!decoded->has_value()) return std::optional<FrameResult>(std::move(result));

    if (psnr) result.psnr_db = compare(**decoded);

    for (const ViewerWindowEvent& event : window_->pump()) {
      if (event.kind == ViewerWindowEvent::Kind::Resize) {
        if (auto resized = presenter_->resize(event.first, event.second); !resized) {
          return velm::unexpected(std::move(resized.error()));
        }
      }
    }
    const auto present_start = Clock::now();
    const EncoderSettings& settings = encoder_.settings();
    if (auto shown = presenter_->present(**decoded, settings.width, settings.height); !shown) {
      return velm::unexpected(std::move(shown.error()));
    }
    result.present_ms = milliseconds_since(present_start);
    return std::optional<FrameResult>(std::move(result));
  }

 private:
  std::optional<double> compare(const DecodedFrame& decoded) const {
    const auto* captured = dynamic_cast<const BgrxImage*>(&duplication_.image());
    const auto* picture = dynamic_cast<const AvPicture*>(decoded.picture.get());
    if (captured == nullptr || picture == nullptr) return std::nullopt;
    const AVFrame& frame = picture->frame();
    const uint32_t width = std::min(encoder_.settings().width, captured->width());
    const uint32_t height = std::min(encoder_.settings().height, captured->height());
    if (frame.width < static_cast<int>(width) || frame.height < static_cast<int>(height)) {
      return std::nullopt;
    }
    return luma_psnr_db(captured->pixels(), captured->stride(), frame.data[0],
                        static_cast<size_t>(frame.linesize[0]), width, height);
  }

  DesktopDuplication& duplication_;
  H264Encoder& encoder_;
  EncodedFrameReceiver receiver_;
  std::unique_ptr<H264Decoder> decoder_;
  std::unique_ptr<X11ViewerWindow> window_;
  std::unique_ptr<X11Presenter> presenter_;
};

// Steps until one frame has come through, drawing with `draw` before each try.
template <class Draw>
MediaResult<FrameResult> next_frame(Pipeline& pipeline, Draw draw) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    draw();
    auto stepped = pipeline.step(100, false);
    if (!stepped) return velm::unexpected(std::move(stepped.error()));
    if (stepped->has_value()) return std::move(**stepped);
  }
  return velm::unexpected(unavailable("a changed picture of the display"));
}

json display_json(const CaptureDisplay& display) {
  return {{"name", display.name},
          {"id", display.id},
          {"x", display.x},
          {"y", display.y},
          {"width", display.width},
          {"height", display.height},
          {"primary", display.primary}};
}

json nal_types_json(const std::vector<uint8_t>& types) {
  json list = json::array();
  for (const uint8_t type : types) list.push_back(type);
  return list;
}

bool contains_idr(const std::vector<uint8_t>& types) {
  return std::find(types.begin(), types.end(), kNalIdrSlice) != types.end();
}

int run(const ProbeOptions& options) {
  std::vector<std::string> failed;
  auto source = make_x11_display_source(options.display);
  auto displays = source->enumerate_displays();
  if (!displays) return fail_step("enumerating the displays", displays.error());
  json listed = json::array();
  for (const CaptureDisplay& display : *displays) listed.push_back(display_json(display));
  print({{"x_display", options.display}, {"displays", listed}});
  if (displays->empty()) {
    print({{"error", "no display"}, {"step", "enumerating the displays"}});
    return 1;
  }
  CaptureDisplay captured = displays->front();
  for (const CaptureDisplay& display : *displays) {
    if (display.primary) {
      captured = display;
      break;
    }
  }
  auto device = source->create_device(captured);
  if (!device) return fail_step("creating the device", device.error());

  // The factory's order and proof, one backend at a time, so that each skip's reason shows.
  std::vector<std::unique_ptr<EncoderBackend>> backends = linux_encoder_backends();
  EncoderBackend* chosen = nullptr;
  json skipped = json::array();
  for (const auto& backend : backends) {
    auto proven = prove_encoder_backend(*backend, *device, EncoderFactory::kDefaultProofTimeout);
    if (proven) {
      chosen = backend.get();
      break;
    }
    skipped.push_back({{"backend", backend->name()}, {"reason", proven.error().message()}});
  }
  if (chosen == nullptr) {
    print({{"encoder", nullptr}, {"device", device->name}, {"skipped", skipped}});
    return 1;
  }

  auto duplication = source->start_duplication(captured, *device);
  if (!duplication) return fail_step("starting the capture", duplication.error());
  DesktopDuplication& capture = **duplication;
  // Even sizes, as the host passes them.
  const EncoderSettings settings{capture.width() & ~1u, capture.height() & ~1u, options.fps,
                                 options.bitrate};
  auto encoder = create_h264_encoder(*chosen, capture.device(), capture.image(), capture.width(),
                                     capture.height(), settings);
  if (!encoder) return fail_step("creating the encoder", encoder.error());
  print({{"encoder", chosen->name()},
         {"implementation", encoder->name()},
         {"device", device->name},
         {"vendor_id", device->vendor_id},
         {"skipped", skipped},
         {"width", settings.width},
         {"height", settings.height},
         {"fps", settings.fps},
         {"bitrate", settings.bitrate}});

  auto decoder = make_ffmpeg_decoder();
  if (!decoder) return fail_step("creating the decoder", decoder.error());
  auto window = make_x11_viewer_window(options.display, "velm-media-probe", 1600, 960);
  if (!window) return fail_step("creating the viewer window", window.error());
  auto presenter = make_x11_presenter(**window);
  if (!presenter) return fail_step("creating the presenter", presenter.error());
  // Above the viewer window, inside the captured display.
  const int32_t content_x =
      captured.x +
      static_cast<int32_t>(captured.width > kContentWidth ? captured.width - kContentWidth : 0);
  auto content = ContentWindow::open(options.display, content_x, captured.y,
                                     std::min(kContentWidth, captured.width),
                                     std::min(kContentHeight, captured.height));
  if (!content) return fail_step("opening the content window", content.error());
  Pipeline pipeline(capture, *encoder, *take_encoder_output(*encoder), std::move(*decoder),
                    std::move(*window), std::move(*presenter));

  // Paced capture for the given time: the content changes every frame.
  std::vector<double> capture_ms, convert_ms, encode_ms, decode_ms, present_ms, pipeline_ms,
      psnr_db, sizes;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / options.fps);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options.seconds));
  auto next_tick = start;
  uint64_t frames = 0;
  uint64_t idle = 0;
  while (Clock::now() < end) {
    (*content)->move_bar();
    auto stepped =
        pipeline.step(static_cast<uint32_t>(1000 / options.fps) + 1, frames % kPsnrEvery == 0);
    if (!stepped) return fail_step("running the pipeline", stepped.error());
    if (stepped->has_value()) {
      const FrameResult& frame = **stepped;
      ++frames;
      capture_ms.push_back(frame.capture_ms);
      convert_ms.push_back(frame.convert_ms);
      encode_ms.push_back(frame.encode_ms);
      decode_ms.push_back(frame.decode_ms);
      if (frame.present_ms > 0) present_ms.push_back(frame.present_ms);
      pipeline_ms.push_back(frame.capture_ms + frame.encode_ms + frame.decode_ms);
      sizes.push_back(static_cast<double>(frame.encoded.bytes.size()));
      if (frame.psnr_db) psnr_db.push_back(*frame.psnr_db);
    } else {
      ++idle;
    }
    next_tick += period;
    if (next_tick > Clock::now()) std::this_thread::sleep_until(next_tick);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double fps = static_cast<double>(frames) / elapsed;
  print({{"capture",
          {{"seconds", elapsed},
           {"frames", frames},
           {"idle_waits", idle},
           {"fps", fps},
           {"target_fps", options.fps}}}});
  print({{"stage_median_ms",
          {{"capture", median(capture_ms)},
           {"convert", median(convert_ms)},
           {"convert_encode", median(encode_ms)},
           {"decode", median(decode_ms)},
           {"present", median(present_ms)},
           {"capture_encode_decode", median(pipeline_ms)}}},
         {"frame_bytes_median", median(sizes)}});
  const double psnr_median = median(psnr_db);
  const bool psnr_pass = !psnr_db.empty() && psnr_median >= kPsnrFloorDb;
  print({{"check", "psnr"},
         {"luma_db_median", psnr_median},
         {"pictures", psnr_db.size()},
         {"floor_db", kPsnrFloorDb},
         {"pass", psnr_pass}});
  if (frames == 0) failed.push_back("capture");
  if (!psnr_pass) failed.push_back("psnr");

  // A forced keyframe comes out as an IDR picture; the frame before it is not one.
  auto before = next_frame(pipeline, [&] { (*content)->move_bar(); });
  if (!before) return fail_step("encoding before the keyframe", before.error());
  force_keyframe(*encoder);
  auto forced = next_frame(pipeline, [&] { (*content)->move_bar(); });
  if (!forced) return fail_step("encoding the keyframe", forced.error());
  const auto before_types = annexb_nal_types(before->encoded.bytes);
  const auto forced_types = annexb_nal_types(forced->encoded.bytes);
  const bool keyframe_pass =
      !contains_idr(before_types) && contains_idr(forced_types) && forced->encoded.keyframe;
  print({{"check", "keyframe"},
         {"before_nal_types", nal_types_json(before_types)},
         {"forced_nal_types", nal_types_json(forced_types)},
         {"forced_flagged_keyframe", forced->encoded.keyframe},
         {"pass", keyframe_pass}});
  if (!keyframe_pass) failed.push_back("keyframe");

  // Noise at the configured rate, then at a quarter of 16 Mbit/s.
  const auto mean_size = [&](int count) -> MediaResult<double> {
    double total = 0;
    for (int i = 0; i < count; ++i) {
      auto frame = next_frame(pipeline, [&] { (*content)->fill_noise(); });
      if (!frame) return velm::unexpected(std::move(frame.error()));
      if (i >= count - kRateMeasured) total += static_cast<double>(frame->encoded.bytes.size());
    }
    return total / kRateMeasured;
  };
  auto high = mean_size(kRateFrames);
  if (!high) return fail_step("encoding at the first bit rate", high.error());
  set_encoder_bitrate(*encoder, kLowerBitrate);
  auto low = mean_size(kRateFrames);
  if (!low) return fail_step("encoding at the lower bit rate", low.error());
  const double ratio = *high > 0 ? *low / *high : 1.0;
  const bool rate_pass = encoder->settings().bitrate == kLowerBitrate && ratio <= kRateShrinkLimit;
  print({{"check", "bitrate"},
         {"from", settings.bitrate},
         {"to", kLowerBitrate},
         {"mean_bytes_before", *high},
         {"mean_bytes_after", *low},
         {"ratio", ratio},
         {"pass", rate_pass}});
  if (!rate_pass) failed.push_back("bitrate");

  auto injection = check_injection(options.display, (*content)->window());
  if (!injection) return fail_step("checking input injection", injection.error());
  json pointer = json::array();
  for (const PointerSample& sample : injection->pointer) {
    pointer.push_back({{"to", {sample.x, sample.y}},
                       {"seen", {sample.seen_x, sample.seen_y}},
                       {"pass", sample.pass}});
  }
  json keys = json::array();
  for (const KeySample& sample : injection->keys) {
    keys.push_back({{"usage", sample.usage},
                    {"keycode", sample.keycode},
                    {"seen_down", sample.seen_down},
                    {"seen_up", sample.seen_up},
                    {"pass", sample.pass}});
  }
  const bool injection_pass = injection->pointer_pass() && injection->keys_pass();
  print({{"check", "injection"},
         {"screen", {injection->screen_width, injection->screen_height}},
         {"pointer", pointer},
         {"keys", keys},
         {"keys_in_probe_window", injection->keys_in_probe_window},
         {"pass", injection_pass}});
  if (!injection_pass) failed.push_back("injection");

  print({{"result", failed.empty() ? "pass" : "fail"}, {"failed", failed}});
  return failed.empty() ? 0 : 1;
}

}  // namespace
}  // namespace velm::media_probe

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = velm::media_probe::parse_probe_options(args, std::getenv("DISPLAY"));
  if (!options) {
    std::fprintf(stderr, "velm-media-probe: %s\n%s", options.error().c_str(),
                 velm::media_probe::kProbeUsage.data());
    return 2;
  }
  // Standard output carries the JSON lines only: every log goes to standard error. Set before
  // any module logger copies the default logger's sinks.
  spdlog::set_default_logger(spdlog::stderr_color_mt("velm-media-probe"));
  if (options->help) {
    std::fputs(velm::media_probe::kProbeUsage.data(), stdout);
    return 0;
  }
  return velm::media_probe::run(*options);
}
