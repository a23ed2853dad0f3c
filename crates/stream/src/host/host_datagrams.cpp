#include "velm/stream/host/host_datagrams.hpp"

#include <array>

#include "velm/media/input/input_injector.hpp"
#include "velm/proto/input_acceptor.hpp"
#include "velm/proto/input_datagram.hpp"
#include "velm/proto/media_datagram.hpp"

namespace velm::stream {
namespace {

class HostDatagrams {
 public:
  HostDatagrams(core::SharedSessionConnection connection, bool control_allowed,
                std::shared_ptr<media::InputSink> sink, std::shared_ptr<media::MediaClock> clock)
      : connection_(std::move(connection)),
        control_allowed_(control_allowed),
        injector_(std::move(sink)),
        clock_(std::move(clock)) {}

  asio::awaitable<void> run() {
    for (;;) {
      auto datagram = co_await connection_->read_datagram();
      if (!datagram) co_return;
      on_datagram(*datagram);
    }
  }

 private:
  void on_datagram(std::span<const uint8_t> datagram) {
    auto header = proto::parse_datagram_header(datagram);
    if (!header) return;
    switch (header->kind) {
      case proto::DatagramKind::Input:
        on_input(datagram);
        return;
      case proto::DatagramKind::ClockSync:
        on_clock_probe(header->payload);
        return;
      case proto::DatagramKind::Video:
      case proto::DatagramKind::Audio:
      case proto::DatagramKind::InputAck:
      case proto::DatagramKind::CursorPosition:
      case proto::DatagramKind::TransportFeedback:
      case proto::DatagramKind::Nack:
        return;
    }
  }

  void on_input(std::span<const uint8_t> datagram) {
    if (!proto::decode_input_datagram(datagram, batch_)) return;
    const proto::InputAcceptance accepted = acceptor_.accept(batch_);
    if (control_allowed_) {
      for (int i = static_cast<int>(accepted.first_new); i < batch_.events_size(); ++i) {
        injector_.inject_input_event(batch_.events(i));
      }
    }
    // Nothing is acknowledged before the first event: 0 would name a real event after a wrap.
    if (!accepted.acknowledge) return;
    std::array<uint8_t, proto::kMediaHeaderSize + proto::kInputAckSize> ack{};
    (void)proto::write_datagram_header(ack_counter_, proto::DatagramKind::InputAck, ack);
    (void)proto::write_input_ack(*accepted.acknowledge,
                                 std::span(ack).subspan(proto::kMediaHeaderSize));
    ++ack_counter_;
    (void)connection_->send_datagram(ack);
  }

  void on_clock_probe(std::span<const uint8_t> payload) {
    const uint64_t received_us = clock_->now_us();
    if (payload.size() < proto::kClockSyncSize) return;
    auto request = proto::read_clock_sync(payload);
    if (!request || request->phase != proto::ClockSyncRecord::kRequest) return;
    proto::ClockSyncRecord response;
    response.phase = proto::ClockSyncRecord::kResponse;
    response.probe = request->probe;
    response.request_sent_us = request->request_sent_us;
    response.request_received_us = received_us;
    response.response_sent_us = clock_->now_us();
    std::array<uint8_t, proto::kMediaHeaderSize + proto::kClockSyncSize> out{};
    (void)proto::write_datagram_header(request->probe, proto::DatagramKind::ClockSync, out);
    (void)proto::write_clock_sync(response, std::span(out).subspan(proto::kMediaHeaderSize));
    (void)connection_->send_datagram(out);
  }

  core::SharedSessionConnection connection_;
  const bool control_allowed_;
  media::InputInjector injector_;
  std::shared_ptr<media::MediaClock> clock_;
  proto::InputAcceptor acceptor_;
  proto::InputBatch batch_;  // reused for every Input datagram
  uint16_t ack_counter_ = 0;
};

}  // namespace

asio::awaitable<void> receive_host_datagrams(core::SharedSessionConnection connection,
                                             bool control_allowed,
                                             std::shared_ptr<media::InputSink> sink,
                                             std::shared_ptr<media::MediaClock> clock) {
  HostDatagrams datagrams(std::move(connection), control_allowed, std::move(sink),
                          std::move(clock));
  co_await datagrams.run();
}

}  // namespace velm::stream
