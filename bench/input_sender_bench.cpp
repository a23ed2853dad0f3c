// The viewer's cost per input event with a full window: InputSender stamps the event, numbers
// it into the 48-event window (dropping the oldest), encodes the whole window and hands it to
// the connection. Baseline, side by side: encoding the same 48-event batch once with proto's
// encoder. The ratio is the sender's overhead (window upkeep, locks, the clock) over the
// encoding it cannot avoid.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio/io_context.hpp>

#include "velm/core/session/session_connection.hpp"
#include "velm/proto/input_datagram.hpp"
#include "velm/proto/input_window.hpp"
#include "velm/stream/link/input_sender.hpp"

namespace velm::stream {
namespace {

constexpr size_t kWindow = proto::kMaxUnacknowledgedInputEvents;

// Typical viewer input: pointer moves with the odd button and key event.
proto::InputEvent sample_event(size_t i) {
  proto::InputEvent e;
  e.set_timestamp_us(5'000'000'000 + i * 8'000);
  switch (i % 4) {
    case 0:
    case 1:
      e.mutable_pointermove()->set_x(static_cast<int32_t>(1000 + i));
      e.mutable_pointermove()->set_y(static_cast<int32_t>(500 - i));
      break;
    case 2:
      e.mutable_pointerbutton()->set_button(proto::kMouseButtonLeft);
      e.mutable_pointerbutton()->set_pressed(true);
      e.mutable_pointerbutton()->set_x(1000);
      e.mutable_pointerbutton()->set_y(500);
      break;
    case 3:
      e.mutable_key()->set_usb_hid_usage(4);
      e.mutable_key()->set_pressed(true);
      e.mutable_key()->set_native_scancode(0x1E);
      e.mutable_key()->set_native_platform(proto::DevicePlatform::Windows);
      break;
  }
  return e;
}

// A connection whose datagram send does nothing and succeeds; it takes 1400-byte datagrams.
// Nothing else of it is used.
class DiscardingConnection final : public core::SessionConnection {
 public:
  velm::expected<void, net::SendDatagramError> send_datagram(
      std::span<const uint8_t> bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return {};
  }
  std::optional<size_t> max_datagram_size() const override { return 1400; }

  asio::awaitable<velm::expected<core::SessionStream, net::ConnectionError>> accept_stream()
      override {
    co_return velm::unexpected(net::ConnectionError(net::ConnectionError::Kind::LocallyClosed));
  }
  asio::awaitable<velm::expected<core::SessionStream, net::ConnectionError>> open_stream()
      override {
    co_return velm::unexpected(net::ConnectionError(net::ConnectionError::Kind::LocallyClosed));
  }
  asio::awaitable<velm::expected<net::Key32, net::QuicSetupError>> export_tls_binding(
      std::string_view) override {
    co_return net::Key32{};
  }
  net::UdpEndpoint remote_address() const override { return {}; }
  std::optional<net::PublicKey> peer_identity_key() const override { return std::nullopt; }
  void close(uint64_t, std::string_view) override {}
  asio::awaitable<net::ConnectionError> closed() override {
    co_return net::ConnectionError(net::ConnectionError::Kind::LocallyClosed);
  }
  std::optional<net::ConnectionError> close_reason() const override { return std::nullopt; }
  net::ConnectionStats stats() const override { return {}; }
  std::chrono::microseconds rtt() const override { return {}; }
  asio::awaitable<velm::expected<std::vector<uint8_t>, net::ConnectionError>> read_datagram()
      override {
    co_return velm::unexpected(net::ConnectionError(net::ConnectionError::Kind::LocallyClosed));
  }
  const net::QuicConnection* quic() const override { return nullptr; }
};

void BM_SendInputEventFullWindow(benchmark::State& state) {
  std::vector<proto::InputEvent> events;
  for (size_t i = 0; i < kWindow; ++i) events.push_back(sample_event(i));
  InputSender sender(std::make_shared<DiscardingConnection>());
  for (const auto& e : events) sender.send_input_event(e);
  size_t next = 0;
  for (auto _ : state) {
    const bool sent = sender.send_input_event(events[next]);
    benchmark::DoNotOptimize(sent);
    next = (next + 1) % kWindow;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["window"] = static_cast<double>(sender.unacknowledged());
}
BENCHMARK(BM_SendInputEventFullWindow);

void BM_EncodeFullInputWindowOnce(benchmark::State& state) {
  proto::InputBatch batch;
  batch.set_first_sequence(1'000'000);
  for (size_t i = 0; i < kWindow; ++i) *batch.add_events() = sample_event(i);
  std::array<uint8_t, proto::kMaxInputDatagramSize> out{};
  uint16_t counter = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto written = proto::encode_input_datagram(counter++, batch, out);
    bytes = *written;
    benchmark::DoNotOptimize(written);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["datagram_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeFullInputWindowOnce);

}  // namespace
}  // namespace velm::stream
