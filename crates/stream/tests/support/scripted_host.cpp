#include "support/scripted_host.hpp"

#include <array>
#include <utility>

#include "velm/media/time_base.hpp"
#include "velm/net/framing/framing.hpp"
#include "velm/proto/input_acceptor.hpp"
#include "velm/proto/input_datagram.hpp"
#include "velm/proto/media_control.hpp"
#include "velm/proto/media_datagram.hpp"
#include "velm/proto/stream_header.hpp"

namespace velm::stream::testing {

struct ScriptedHost::Shared {
  core::SharedSessionConnection connection;
  mutable std::mutex mutex;
  bool stream_opened = false;                        // guarded by mutex
  bool bad_header = false;                           // guarded by mutex
  std::vector<proto::MediaControlMessage> received;  // guarded by mutex
  std::vector<proto::InputEvent> input;              // guarded by mutex
  uint64_t input_datagrams = 0;                      // guarded by mutex
  uint64_t clock_probes = 0;                         // guarded by mutex
  bool acknowledge = true;                           // guarded by mutex
  std::optional<net::UnboundedReceiver<proto::MediaControlMessage>> outbound_receiver;
};

namespace {

asio::awaitable<void> write_outbound(std::shared_ptr<net::FramedWriter> writer,
                                     net::UnboundedReceiver<proto::MediaControlMessage> outbound) {
  while (auto message = co_await outbound.receive()) {
    auto written = co_await writer->write_message(*message);
    if (!written) co_return;
  }
}

asio::awaitable<void> serve_media_control(
    std::shared_ptr<ScriptedHost::Shared> shared, asio::any_io_executor executor,
    std::shared_ptr<std::optional<net::ScopedTask>> writer_task) {
  auto stream = co_await shared->connection->accept_stream();
  if (!stream) co_return;
  net::FramedReader reader(std::move(stream->receive), proto::kStreamHeaderMaxFrameLen);
  auto header = co_await reader.read_message<proto::StreamHeader>();
  if (!header || !*header ||
      !proto::check_stream_header(**header, proto::StreamKind::MediaControl)) {
    std::lock_guard lock(shared->mutex);
    shared->bad_header = true;
    co_return;
  }
  reader.set_max_frame_len(proto::kMediaControlMaxFrameLen);
  auto writer =
      std::make_shared<net::FramedWriter>(std::move(stream->send), proto::kMediaControlMaxFrameLen);
  std::optional<net::UnboundedReceiver<proto::MediaControlMessage>> outbound;
  {
    std::lock_guard lock(shared->mutex);
    shared->stream_opened = true;
    outbound.swap(shared->outbound_receiver);
  }
  if (outbound) {
    writer_task->emplace(net::spawn_task(executor, write_outbound(writer, std::move(*outbound))));
  }
  for (;;) {
    auto message = co_await reader.read_message<proto::MediaControlMessage>();
    if (!message || !*message) co_return;
    std::lock_guard lock(shared->mutex);
    shared->received.push_back(std::move(**message));
  }
}

void acknowledge(core::SessionConnection& connection, uint32_t sequence) {
  std::array<uint8_t, proto::kMediaHeaderSize + proto::kInputAckSize> ack{};
  (void)proto::write_datagram_header(0, proto::DatagramKind::InputAck, ack);
  (void)proto::write_input_ack(sequence, std::span(ack).subspan(proto::kMediaHeaderSize));
  (void)connection.send_datagram(ack);
}

void answer_probe(core::SessionConnection& connection, const proto::ClockSyncRecord& request,
                  uint16_t counter) {
  proto::ClockSyncRecord response = request;
  response.phase = proto::ClockSyncRecord::kResponse;
  response.request_received_us = media::now_us();
  response.response_sent_us = media::now_us();
  std::array<uint8_t, proto::kMediaHeaderSize + proto::kClockSyncSize> datagram{};
  (void)proto::write_datagram_header(counter, proto::DatagramKind::ClockSync, datagram);
  (void)proto::write_clock_sync(response, std::span(datagram).subspan(proto::kMediaHeaderSize));
  (void)connection.send_datagram(datagram);
}

asio::awaitable<void> receive_datagrams(std::shared_ptr<ScriptedHost::Shared> shared) {
  proto::InputAcceptor acceptor;
  proto::InputBatch batch;
  for (;;) {
    auto datagram = co_await shared->connection->read_datagram();
    if (!datagram) co_return;
    auto header = proto::parse_datagram_header(*datagram);
    if (!header) continue;
    if (header->kind == proto::DatagramKind::Input) {
      if (!proto::decode_input_datagram(*datagram, batch)) continue;
      const proto::InputAcceptance accepted = acceptor.accept(batch);
      bool send_ack = false;
      {
        std::lock_guard lock(shared->mutex);
        ++shared->input_datagrams;
        for (int i = static_cast<int>(accepted.first_new); i < batch.events_size(); ++i) {
          shared->input.push_back(batch.events(i));
        }
        send_ack = shared->acknowledge;
      }
      if (send_ack && accepted.acknowledge) {
        acknowledge(*shared->connection, *accepted.acknowledge);
      }
    } else if (header->kind == proto::DatagramKind::ClockSync) {
      auto record = proto::read_clock_sync(header->payload);
      if (!record || record->phase != proto::ClockSyncRecord::kRequest) continue;
      {
        std::lock_guard lock(shared->mutex);
        ++shared->clock_probes;
      }
      answer_probe(*shared->connection, *record, header->counter);
    }
  }
}

}  // namespace

ScriptedHost::ScriptedHost(const asio::any_io_executor& executor,
                           core::SharedSessionConnection connection)
    : shared_(std::make_shared<Shared>()) {
  shared_->connection = std::move(connection);
  auto [sender, receiver] = net::make_unbounded_channel<proto::MediaControlMessage>(executor);
  outbound_.emplace(std::move(sender));
  shared_->outbound_receiver.emplace(std::move(receiver));
  writer_task_ = std::make_shared<std::optional<net::ScopedTask>>();
  tasks_.emplace_back(
      net::spawn_task(executor, serve_media_control(shared_, executor, writer_task_)));
  tasks_.emplace_back(net::spawn_task(executor, receive_datagrams(shared_)));
}

ScriptedHost::~ScriptedHost() = default;

void ScriptedHost::send_media_control(proto::MediaControlMessage message) {
  outbound_->send(std::move(message));
}

void ScriptedHost::send_config(const proto::VideoStreamConfig& config) {
  send_media_control(proto::make_media_control_message(config));
}

void ScriptedHost::stop_acknowledging() {
  std::lock_guard lock(shared_->mutex);
  shared_->acknowledge = false;
}

bool ScriptedHost::send_datagram(std::span<const uint8_t> datagram) {
  return shared_->connection->send_datagram(datagram).has_value();
}

bool ScriptedHost::stream_opened() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stream_opened;
}

bool ScriptedHost::bad_header() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->bad_header;
}

std::vector<proto::MediaControlMessage> ScriptedHost::received_control() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->received;
}

std::vector<proto::KeyframeRequest> ScriptedHost::keyframe_requests() const {
  std::vector<proto::KeyframeRequest> requests;
  for (const auto& message : received_control()) {
    if (message.has_keyframerequest()) requests.push_back(message.keyframerequest());
  }
  return requests;
}

std::vector<proto::InputEvent> ScriptedHost::input_events() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->input;
}

uint64_t ScriptedHost::input_datagrams() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->input_datagrams;
}

uint64_t ScriptedHost::clock_probes() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->clock_probes;
}

}  // namespace velm::stream::testing
