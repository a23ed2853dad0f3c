// Per-packet costs of the media path: every video packet writes and reads a media header and
// a video packet header; every input event encodes the whole unacknowledged window, and the
// host decodes it into one reused batch.
#include <array>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "velm/proto/demux.hpp"
#include "velm/proto/input_datagram.hpp"
#include "velm/proto/input_window.hpp"
#include "velm/proto/media_datagram.hpp"

namespace velm::proto {
namespace {

constexpr size_t kDatagramSize = 1200;

VideoPacketHeader sample_header(uint32_t frame_id) {
  return {.frame_id = frame_id,
          .packet_index = 3,
          .data_packet_count = 40,
          .stream_id = 1,
          .flags = 0,
          .epoch = 2,
          .capture_time_us = 123'456'789,
          .reference_distance = 1};
}

void BM_WriteVideoPacketHeader(benchmark::State& state) {
  std::array<uint8_t, kDatagramSize> out{};
  uint32_t frame_id = 1;
  for (auto _ : state) {
    auto header = write_datagram_header(static_cast<uint16_t>(frame_id), DatagramKind::Video, out);
    auto video = write_video_packet_header(sample_header(frame_id++),
                                           std::span(out).subspan(kMediaHeaderSize));
    benchmark::DoNotOptimize(header);
    benchmark::DoNotOptimize(video);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteVideoPacketHeader);

void BM_ReadVideoPacketHeader(benchmark::State& state) {
  std::array<uint8_t, kDatagramSize> datagram{};
  (void)write_datagram_header(7, DatagramKind::Video, datagram);
  (void)write_video_packet_header(sample_header(9), std::span(datagram).subspan(kMediaHeaderSize));
  for (auto _ : state) {
    benchmark::DoNotOptimize(datagram.data());
    const auto header = parse_datagram_header(datagram);
    const auto video = read_video_packet_header(header->payload);
    benchmark::DoNotOptimize(video);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadVideoPacketHeader);

// A window of typical viewer input: pointer moves with the odd button and key event, each
// stamped with a microsecond timestamp.
InputBatch sample_batch(size_t events) {
  InputBatch batch;
  batch.set_first_sequence(1'000'000);
  for (size_t i = 0; i < events; ++i) {
    InputEvent* e = batch.add_events();
    e->set_timestamp_us(5'000'000'000 + i * 8'000);
    switch (i % 4) {
      case 0:
      case 1:
        e->mutable_pointermove()->set_x(static_cast<int32_t>(1000 + i));
        e->mutable_pointermove()->set_y(static_cast<int32_t>(500 - i));
        break;
      case 2:
        e->mutable_pointerbutton()->set_button(kMouseButtonLeft);
        e->mutable_pointerbutton()->set_pressed(true);
        e->mutable_pointerbutton()->set_x(1000);
        e->mutable_pointerbutton()->set_y(500);
        break;
      case 3:
        e->mutable_key()->set_usb_hid_usage(4);
        e->mutable_key()->set_pressed(true);
        e->mutable_key()->set_native_scancode(0x1E);
        e->mutable_key()->set_native_platform(DevicePlatform::Windows);
        break;
    }
  }
  return batch;
}

void BM_EncodeInputBatch(benchmark::State& state) {
  const InputBatch batch = sample_batch(static_cast<size_t>(state.range(0)));
  std::array<uint8_t, kMaxInputDatagramSize> out{};
  uint16_t counter = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto written = encode_input_datagram(counter++, batch, out);
    bytes = *written;
    benchmark::DoNotOptimize(written);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["datagram_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeInputBatch)->Arg(1)->Arg(8)->Arg(48);

void BM_DecodeInputBatch(benchmark::State& state) {
  const InputBatch batch = sample_batch(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> datagram(input_datagram_size(batch));
  (void)encode_input_datagram(1, batch, datagram);
  InputBatch received;  // reused, as the host's receive task does
  for (auto _ : state) {
    const auto header = decode_input_datagram(datagram, received);
    benchmark::DoNotOptimize(header);
    benchmark::DoNotOptimize(received);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram.size()));
}
BENCHMARK(BM_DecodeInputBatch)->Arg(1)->Arg(8)->Arg(48);

// What the viewer does per event with a full window: drop the oldest (cap), append, size the
// window against the datagram and write it.
void BM_InputWindowPushAndWrite(benchmark::State& state) {
  const InputBatch source = sample_batch(48);
  InputWindow window;
  for (const auto& e : source.events()) (void)window.push(e, kDatagramSize);
  std::array<uint8_t, kDatagramSize> out{};
  uint16_t counter = 0;
  int next = 0;
  for (auto _ : state) {
    (void)window.push(source.events(next), kDatagramSize);
    next = (next + 1) % source.events_size();
    const auto written = window.write_datagram(counter++, out);
    benchmark::DoNotOptimize(written);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InputWindowPushAndWrite);

void BM_ClassifyAndDecodeConnectivityCheck(benchmark::State& state) {
  TransportPacket packet;
  auto* check = packet.mutable_connectivitycheck();
  check->set_session_id(std::string(16, '\x11'));
  check->set_sender_role(PeerRole::Controller);
  check->set_transaction_id(0xDEADBEEF);
  check->set_sent_us(5'000'000'000);
  check->set_mac(std::string(16, '\x22'));
  check->set_padding(std::string(24, '\0'));
  std::array<uint8_t, kTransportDatagramBufferSize> datagram{};
  const size_t size = *encode_transport_datagram(packet, datagram);
  const std::span<const uint8_t> received(datagram.data(), size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(classify_datagram(received));
    const auto decoded = decode_transport_datagram(received);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassifyAndDecodeConnectivityCheck);

}  // namespace
}  // namespace velm::proto
