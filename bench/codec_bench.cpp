// What the strict decoder costs over libprotobuf's own parser: each message is decoded from
// the same bytes once by decode_into and once by ParseFromArray, into one reused message as
// the receiving tasks do. The ratio of the two (strict / plain) is the figure to watch.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "velm/proto/codec.hpp"
#include "velm/proto/frame_codec.hpp"
#include "velm/proto/in_session.pb.h"
#include "velm/proto/input.pb.h"
#include "velm/proto/session_control.pb.h"

namespace velm::proto {
namespace {

// A controller's Hello as a desktop viewer sends it: a non-ASCII device name, every
// capability and the usual permissions.
Hello sample_hello() {
  Hello hello;
  hello.mutable_protocol_version()->set_major(1);
  hello.mutable_protocol_version()->set_minor(4);
  hello.set_device_id(823'456'789);
  DeviceInfo* info = hello.mutable_device_info();
  info->set_platform(DevicePlatform::Linux);
  info->set_architecture(Architecture::X8664);
  info->set_os_version("Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64");
  info->mutable_app_version()->set_major(1);
  info->mutable_app_version()->set_minor(4);
  info->mutable_app_version()->set_patch(2);
  info->set_device_name("Büro-Laptop von Jürgen");
  info->set_locale("de-DE");
  DeviceCapabilities* caps = info->mutable_capabilities();
  caps->set_can_be_controlled(true);
  caps->set_can_share_screen(true);
  caps->set_supports_audio_capture(true);
  caps->set_supports_file_transfer(true);
  caps->set_supports_clipboard(true);
  caps->set_supports_unattended(true);
  caps->set_display_count(2);
  Permissions* wanted = hello.mutable_requested_permissions();
  wanted->set_view(true);
  wanted->set_control(true);
  wanted->set_clipboard(true);
  wanted->set_files(true);
  wanted->set_audio(true);
  wanted->set_chat(true);
  hello.add_supported_auth_methods(AuthMethod::Approval);
  hello.add_supported_auth_methods(AuthMethod::Password);
  return hello;
}

// A host with four displays of mixed size, scale and orientation, one left of the primary.
DisplayList sample_display_list() {
  struct Display {
    const char* name;
    int32_t x, y;
    uint32_t width, height, scale, refresh;
    DisplayRotation::Value rotation;
  };
  const Display displays[] = {
      {"DELL U2723QE (DP-1)", 0, 0, 3840, 2160, 150, 59'997, DisplayRotation::Degrees0},
      {"LG HDR 4K (HDMI-1)", 3840, 0, 3840, 2160, 150, 60'000, DisplayRotation::Degrees0},
      {"BenQ GW2480 (DP-2)", -1080, -420, 1080, 1920, 100, 60'000, DisplayRotation::Degrees90},
      {"Built-in Retina Display", 0, 2160, 2560, 1600, 200, 120'000, DisplayRotation::Degrees0},
  };
  DisplayList list;
  uint32_t id = 1;
  for (const auto& d : displays) {
    DisplayInfo* info = list.add_displays();
    info->set_display_id(id++);
    info->set_name(d.name);
    info->set_x(d.x);
    info->set_y(d.y);
    info->set_width(d.width);
    info->set_height(d.height);
    info->set_scale_percent(d.scale);
    info->set_refresh_millihertz(d.refresh);
    info->set_primary(id == 2);
    info->set_rotation(d.rotation);
  }
  return list;
}

// A full window of viewer input: mostly pointer moves, with button, scroll, key and text
// events between them, each stamped with a microsecond timestamp.
InputBatch sample_input_batch() {
  constexpr int kEvents = 48;
  InputBatch batch;
  batch.set_first_sequence(1'000'000);
  for (int i = 0; i < kEvents; ++i) {
    InputEvent* e = batch.add_events();
    e->set_timestamp_us(5'000'000'000 + static_cast<uint64_t>(i) * 8'000);
    switch (i % 8) {
      case 0:
      case 1:
      case 2:
      case 3:
        e->mutable_pointermove()->set_x(1000 + i * 3);
        e->mutable_pointermove()->set_y(500 - i * 2);
        break;
      case 4: {
        PointerButton* button = e->mutable_pointerbutton();
        button->set_button(1);
        button->set_pressed(i % 16 == 4);
        button->set_x(1000 + i * 3);
        button->set_y(500 - i * 2);
        break;
      }
      case 5:
        e->mutable_scroll()->set_delta_y(-120);
        e->mutable_scroll()->set_unit(1);
        break;
      case 6: {
        Key* key = e->mutable_key();
        key->set_usb_hid_usage(0x04 + static_cast<uint32_t>(i % 26));
        key->set_pressed(true);
        key->set_native_scancode(0x1E);
        key->set_native_platform(DevicePlatform::Linux);
        key->mutable_modifiers()->set_shift(true);
        key->set_text("A");
        break;
      }
      case 7:
        e->mutable_text()->set_text("é");
        break;
    }
  }
  return batch;
}

template <WireMessage T>
void strict_decode(benchmark::State& state, const T& sample) {
  const std::vector<uint8_t> bytes = encode_to_vector(sample);
  T received;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    auto ok = decode_into(bytes, received);
    if (!ok) state.SkipWithError(ok.error().message().c_str());
    benchmark::DoNotOptimize(received);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

template <WireMessage T>
void plain_parse(benchmark::State& state, const T& sample) {
  const std::vector<uint8_t> bytes = encode_to_vector(sample);
  T received;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    if (!received.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      state.SkipWithError("ParseFromArray failed");
    }
    benchmark::DoNotOptimize(received);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_StrictDecodeHello(benchmark::State& state) { strict_decode(state, sample_hello()); }
void BM_ParseFromArrayHello(benchmark::State& state) { plain_parse(state, sample_hello()); }
void BM_StrictDecodeDisplayList(benchmark::State& state) {
  strict_decode(state, sample_display_list());
}
void BM_ParseFromArrayDisplayList(benchmark::State& state) {
  plain_parse(state, sample_display_list());
}
void BM_StrictDecodeInputBatch(benchmark::State& state) {
  strict_decode(state, sample_input_batch());
}
void BM_ParseFromArrayInputBatch(benchmark::State& state) {
  plain_parse(state, sample_input_batch());
}
BENCHMARK(BM_StrictDecodeHello);
BENCHMARK(BM_ParseFromArrayHello);
BENCHMARK(BM_StrictDecodeDisplayList);
BENCHMARK(BM_ParseFromArrayDisplayList);
BENCHMARK(BM_StrictDecodeInputBatch);
BENCHMARK(BM_ParseFromArrayInputBatch);

// A framed DisplayList appended to a reused stream buffer, as the control stream writes it.
void BM_EncodeFrameDisplayList(benchmark::State& state) {
  const DisplayList list = sample_display_list();
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    auto ok = encode_frame(list, 65'536, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeFrameDisplayList);

}  // namespace
}  // namespace velm::proto
