// velm-media-probe (Windows): runs the Windows media platform on this machine the way a host
// and a viewer on one machine would, through the layer's own operations, and prints what each
// step did, one "step: ..." line each. It lists the displays, captures the primary one on its
// adapter's device, encodes N frames on the hardware encoder, decodes them and presents them
// in a viewer window, shows the last pointer shape as the window's cursor, and injects one
// pointer move. Exit code 0 when every step worked, 1 when one failed, 2 on bad options.
//
//   velm-media-probe.exe [--frames N] [--fps F] [--bitrate BPS]
//
// What to look at on a first run, beyond the exit code:
// - "error text": the system's text after each code, the second one from ntdll.dll's table;
// - "encoder": a hardware encoder's friendly name (not a software one), and in the log
//   (standard error) every "encoder setting not supported" line;
// - the viewer window: the desktop upright and sharp, letterboxed on dark bars, colours right
//   (no green or purple cast from a wrong colour space), no old picture flashing in between;
// - on a display turned to portrait: "duplication" reports rotation 90 or 270 and the picture
//   in the viewer window stands upright (if it lies on its side or upside down, the turn's
//   direction is wrong);
// - the cursor over the viewer window is the desktop's last shape (or the red crosshair), its
//   hot spot where the click lands;
// - "input": the pointer moved and came back.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "velm/media/encoder/h264_encoder.hpp"
#include "velm/media/stderr_media_log.hpp"
#include "velm/media/windows/windows_media_platform.hpp"
#include "windows/dxgi_duplication.hpp"
#include "windows/platform_error.hpp"

namespace velm::media_probe {
namespace {

using namespace velm::media;
using Clock = std::chrono::steady_clock;

constexpr auto kOutputWait = std::chrono::seconds(2);
constexpr uint32_t kCaptureWaitMs = 100;
// The injected move and its way back, in mickeys (pointer acceleration may scale them).
constexpr int32_t kPointerNudge = 8;
constexpr auto kInputSettle = std::chrono::milliseconds(100);

struct Options {
  uint32_t frames = 60;
  uint32_t fps = 30;
  uint32_t bitrate = 8'000'000;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    char* end = nullptr;
    const unsigned long value = std::strtoul(argv[++i], &end, 10);
    if (end == nullptr || *end != '\0' || value == 0 || value > UINT32_MAX) return std::nullopt;
    if (name == "--frames") {
      options.frames = static_cast<uint32_t>(value);
    } else if (name == "--fps") {
      options.fps = static_cast<uint32_t>(value);
    } else if (name == "--bitrate") {
      options.bitrate = static_cast<uint32_t>(value);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

void print(std::string_view step, const std::string& what) {
  std::cout << step << ": " << what << '\n' << std::flush;
}

int fail(std::string_view step, const MediaError& error) {
  print(step, "FAILED " + error.message());
  return 1;
}

std::string rotation_name(windows_rules::DisplayRotation rotation) {
  switch (rotation) {
    case windows_rules::DisplayRotation::Identity:
      return "none";
    case windows_rules::DisplayRotation::Rotate90:
      return "90";
    case windows_rules::DisplayRotation::Rotate180:
      return "180";
    case windows_rules::DisplayRotation::Rotate270:
      return "270";
  }
  return "?";
}

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

// A 32 x 32 red crosshair with a one-pixel transparent gap at its centre, hot spot there.
PointerShape crosshair_shape() {
  constexpr uint32_t kSize = 32;
  PointerShape shape{kSize, kSize, kSize / 2, kSize / 2, {}};
  shape.rgba.assign(size_t{kSize} * kSize * 4, 0);
  for (uint32_t i = 0; i < kSize; ++i) {
    for (const auto& [x, y] : {std::pair{i, kSize / 2}, std::pair{kSize / 2, i}}) {
      if (x == kSize / 2 && y == kSize / 2) continue;
      uint8_t* pixel = &shape.rgba[(size_t{y} * kSize + x) * 4];
      pixel[0] = 0xE0;
      pixel[3] = 0xFF;
    }
  }
  return shape;
}

// What the frame loop saw.
struct LoopCounts {
  uint32_t acquired = 0;
  uint32_t changed = 0;
  uint32_t timeouts = 0;
  uint32_t pointer_updates = 0;
  uint32_t submitted = 0;
  uint32_t encoded = 0;
  uint32_t keyframes = 0;
  uint64_t encoded_bytes = 0;
  uint32_t decoded = 0;
  uint32_t presented = 0;
  uint32_t window_events = 0;
  std::optional<PointerShape> last_shape;
};

int run(const Options& options) {
  set_media_log_threshold(MediaLogLevel::Debug);
  MediaPlatform platform = windows_media_platform();

  // Errors of both message tables, as a failed call would show them.
  print("error text", windows_platform::platform_error("an example", "AcquireNextFrame",
                                                       static_cast<HRESULT>(0x887A0026))
                          .message());
  print("error text",
        windows_platform::platform_error("an example", "NtStatus", static_cast<HRESULT>(0xD0000022))
            .message());

  if (auto started = platform.start_thread(); !started)
    return fail("start thread", started.error());
  print("start thread", "per-monitor DPI, COM and Media Foundation started");

  auto source = platform.display_source();
  auto displays = source->enumerate_displays();
  if (!displays) return fail("displays", displays.error());
  print("displays", std::to_string(displays->size()));
  for (const CaptureDisplay& display : *displays) {
    print("display", std::to_string(display.id) + " " + display.name + " at " +
                         std::to_string(display.x) + "," + std::to_string(display.y) + " " +
                         std::to_string(display.width) + "x" + std::to_string(display.height) +
                         (display.primary ? " primary" : ""));
  }
  if (displays->empty()) {
    print("displays", "FAILED no display");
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
  if (!device) return fail("device", device.error());
  print("device", device->name + " vendor " + hex(device->vendor_id) + " luid " +
                      hex(static_cast<uint32_t>(device->luid.high)) + ":" + hex(device->luid.low));

  auto backend = platform.encoder_factory->choose_backend(*device);
  if (!backend) return fail("encoder backend", backend.error());
  print("encoder backend", (*backend)->name() + " proven with a " +
                               std::to_string(EncoderFactory::kProofWidth) + "x" +
                               std::to_string(EncoderFactory::kProofHeight) + " keyframe");

  auto duplication = source->start_duplication(captured, *device);
  if (!duplication) return fail("duplication", duplication.error());
  DesktopDuplication& capture = **duplication;
  if (const auto* image =
          dynamic_cast<const windows_platform::DxgiCapturedImage*>(&capture.image())) {
    print("duplication", "texture " + std::to_string(image->texture_width()) + "x" +
                             std::to_string(image->texture_height()) + ", rotation " +
                             rotation_name(image->rotation()) + ", upright " +
                             std::to_string(capture.width()) + "x" +
                             std::to_string(capture.height()));
  }

  const EncoderSettings settings{capture.width() & ~1u, capture.height() & ~1u, options.fps,
                                 options.bitrate};
  auto encoder = create_h264_encoder(**backend, capture.device(), capture.image(), capture.width(),
                                     capture.height(), settings);
  if (!encoder) return fail("encoder", encoder.error());
  print("encoder", "\"" + encoder->name() + "\" " + std::to_string(settings.width) + "x" +
                       std::to_string(settings.height) + " at " + std::to_string(settings.fps) +
                       " fps, " + std::to_string(settings.bitrate) + " bit/s");
  auto receiver = take_encoder_output(*encoder);

  auto window = platform.create_window("velm-media-probe", 1600, 960);
  if (!window) return fail("window", window.error());
  auto presenter = platform.create_presenter(capture.device(), **window);
  if (!presenter) return fail("presenter", presenter.error());
  auto decoder = platform.create_decoder(capture.device());
  if (!decoder) return fail("decoder", decoder.error());
  print("viewer", "window, swap chain and decoder created");

  LoopCounts counts;
  force_keyframe(*encoder);
  const auto start = Clock::now();
  bool has_image = false;
  for (uint32_t frame = 0; frame < options.frames; ++frame) {
    if (frame == options.frames / 2) {
      // Half way: a new rate and a keyframe, through the codec API.
      set_encoder_bitrate(*encoder, options.bitrate / 2);
      force_keyframe(*encoder);
    }
    auto acquired = capture.acquire(kCaptureWaitMs);
    if (!acquired) return fail("capture", acquired.error());
    uint64_t capture_us = now_us();
    if (acquired->has_value()) {
      const DesktopFrame& desktop = **acquired;
      ++counts.acquired;
      capture_us = desktop.capture_us;
      if (desktop.image_changed) {
        ++counts.changed;
        has_image = true;
      }
      if (desktop.pointer) {
        ++counts.pointer_updates;
        if (desktop.pointer->shape) counts.last_shape = desktop.pointer->shape;
      }
    } else {
      ++counts.timeouts;
    }
    // An unchanged desktop is encoded again: the probe counts frames, not changes.
    if (!has_image) continue;
    auto submitted = submit_encoder_frame(*encoder, capture_us, kOutputWait);
    if (!submitted) return fail("submit", submitted.error());
    if (!*submitted) continue;
    ++counts.submitted;
    auto encoded = receiver->receive_for(kOutputWait);
    if (!encoded) continue;
    ++counts.encoded;
    counts.encoded_bytes += encoded->bytes.size();
    if (encoded->keyframe) ++counts.keyframes;

    auto decoded = (*decoder)->decode(encoded->bytes, encoded->keyframe);
    if (!decoded) return fail("decode", decoded.error());
    for (const ViewerWindowEvent& event : (*window)->pump()) {
      ++counts.window_events;
      if (event.kind == ViewerWindowEvent::Kind::Resize) {
        if (auto resized = (*presenter)->resize(event.first, event.second); !resized) {
          return fail("resize", resized.error());
        }
      }
    }
    if (!decoded->has_value()) continue;
    ++counts.decoded;
    if (auto shown = (*presenter)->present(**decoded, settings.width, settings.height); !shown) {
      return fail("present", shown.error());
    }
    ++counts.presented;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  print("frames",
        std::to_string(counts.acquired) + " acquired (" + std::to_string(counts.changed) +
            " changed, " + std::to_string(counts.timeouts) + " time-outs), " +
            std::to_string(counts.submitted) + " submitted, " + std::to_string(counts.encoded) +
            " encoded (" + std::to_string(counts.keyframes) + " keyframes, " +
            std::to_string(counts.encoded_bytes) + " bytes), " + std::to_string(counts.decoded) +
            " decoded, " + std::to_string(counts.presented) + " presented in " +
            std::to_string(seconds) + " s");
  const VideoRectangle shown = (*presenter)->video_rectangle();
  print("letterbox", std::to_string(shown.left) + "," + std::to_string(shown.top) + " " +
                         std::to_string(shown.width) + "x" + std::to_string(shown.height));
  print("window events", std::to_string(counts.window_events));

  print("pointer", std::to_string(counts.pointer_updates) + " updates");
  // The last shape the desktop showed, or a drawn one when the pointer did not change.
  const PointerShape shape = counts.last_shape ? *counts.last_shape : crosshair_shape();
  (*window)->apply_remote_cursor(static_cast<int32_t>(shape.width),
                                 static_cast<int32_t>(shape.height), shape.hotspot_x,
                                 shape.hotspot_y, shape.rgba);
  print("cursor", std::string(counts.last_shape ? "last desktop shape " : "drawn crosshair ") +
                      std::to_string(shape.width) + "x" + std::to_string(shape.height) +
                      " hotspot " + std::to_string(shape.hotspot_x) + "," +
                      std::to_string(shape.hotspot_y) +
                      " set as the viewer window's cursor (move the mouse over the window)");
  (*window)->set_viewer_title("velm-media-probe: " + std::to_string(counts.presented) +
                              " frames presented");

  auto sink = platform.input_sink();
  const VirtualScreen screen = sink->virtual_screen();
  POINT before{};
  GetCursorPos(&before);
  const SyntheticInput there[] = {
      SyntheticInput::mouse_event(kPointerNudge, kPointerNudge, 0, kMouseEventMove)};
  sink->send(there);
  // The system moves the pointer on its input thread, after SendInput has returned.
  std::this_thread::sleep_for(kInputSettle);
  POINT after{};
  GetCursorPos(&after);
  const SyntheticInput back[] = {
      SyntheticInput::mouse_event(-kPointerNudge, -kPointerNudge, 0, kMouseEventMove)};
  sink->send(back);
  const bool moved = after.x != before.x || after.y != before.y;
  print("input", "virtual screen " + std::to_string(screen.x) + "," + std::to_string(screen.y) +
                     " " + std::to_string(screen.width) + "x" + std::to_string(screen.height) +
                     "; pointer " + std::to_string(before.x) + "," + std::to_string(before.y) +
                     " -> " + std::to_string(after.x) + "," + std::to_string(after.y) +
                     (moved ? " (moved)" : " (NOT moved)"));

  const bool pass = counts.presented > 0 && counts.keyframes > 0 && moved;
  print("result", pass ? "pass" : "fail");
  return pass ? 0 : 1;
}

}  // namespace
}  // namespace velm::media_probe

int main(int argc, char** argv) {
  const auto options = velm::media_probe::parse_options(argc, argv);
  if (!options) {
    std::cerr << "usage: velm-media-probe.exe [--frames N] [--fps F] [--bitrate BPS]\n";
    return 2;
  }
  return velm::media_probe::run(*options);
}
