#include "velm/stream/link/link_tasks.hpp"

#include <array>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <variant>

#include "velm/net/async/select.hpp"
#include "velm/net/framing/framing.hpp"
#include "velm/proto/media_control.hpp"
#include "velm/proto/media_datagram.hpp"
#include "velm/proto/stream_header.hpp"

namespace velm::stream {
namespace {

// What ended one wait of the media-control task.
struct HostMessage {
  velm::expected<std::optional<proto::MediaControlMessage>, net::FramedError> read;
};
struct OutboundMessage {
  std::optional<proto::MediaControlMessage> message;  // none: the link is gone
};
using MediaControlWake = std::variant<HostMessage, OutboundMessage>;

// Each source names its result before wrapping it: no temporaries live across a co_await.
asio::awaitable<MediaControlWake> read_host(net::FramedReader& reader) {
  auto read = co_await reader.read_message<proto::MediaControlMessage>();
  MediaControlWake wake(std::in_place_type<HostMessage>, HostMessage{std::move(read)});
  co_return wake;
}

asio::awaitable<MediaControlWake> take_outbound(
    net::Receiver<proto::MediaControlMessage>& outbound) {
  std::optional<proto::MediaControlMessage> message = co_await outbound.receive();
  MediaControlWake wake(std::in_place_type<OutboundMessage>, OutboundMessage{std::move(message)});
  co_return wake;
}

void on_clock_sync(std::span<const uint8_t> payload, uint64_t received_us,
                   ClockSamples& clock_samples) {
  if (payload.size() < proto::kClockSyncSize) return;
  auto record = proto::read_clock_sync(payload);
  // A request (phase 0) is the host's business, never the viewer's.
  if (!record || record->phase != proto::ClockSyncRecord::kResponse) return;
  clock_samples.add(clock_sample(*record, received_us));
}

}  // namespace

asio::awaitable<void> run_viewer_media_control(core::SharedSessionConnection connection,
                                               net::Sender<ViewerEvent> events,
                                               net::Receiver<proto::MediaControlMessage> outbound) {
  auto stream = co_await connection->open_stream();
  if (!stream) co_return;
  net::FramedWriter writer(std::move(stream->send), proto::kMediaControlMaxFrameLen);
  auto header =
      co_await writer.write_message(proto::make_stream_header(proto::StreamKind::MediaControl));
  if (!header) co_return;
  net::FramedReader reader(std::move(stream->receive), proto::kMediaControlMaxFrameLen);

  // select prefers the first ready branch; a coin per wait keeps either side from starving
  // the other.
  std::minstd_rand rng(std::random_device{}());
  for (;;) {
    std::array<asio::awaitable<MediaControlWake>, 2> sources{read_host(reader),
                                                             take_outbound(outbound)};
    const size_t first = rng() % 2;
    auto won = co_await net::select(std::move(sources[first]), std::move(sources[1 - first]));
    MediaControlWake wake =
        std::visit([](MediaControlWake& taken) { return std::move(taken); }, won);

    if (auto* host = std::get_if<HostMessage>(&wake)) {
      if (!host->read || !*host->read) co_return;
      proto::MediaControlMessage& message = **host->read;
      if (message.has_videostreamconfig()) {
        (void)events.send(ViewerEvent{
            ViewerEvent::StreamConfigured{std::move(*message.mutable_videostreamconfig())}});
      }
      continue;
    }
    auto& out = std::get<OutboundMessage>(wake);
    if (!out.message) co_return;
    auto written = co_await writer.write_message(*out.message);
    if (!written) co_return;
  }
}

asio::awaitable<void> receive_viewer_datagrams(net::Sender<MediaDatagram> media,
                                               core::SharedSessionConnection connection,
                                               std::shared_ptr<InputSender> input_sender,
                                               std::shared_ptr<ClockSamples> clock_samples,
                                               std::shared_ptr<media::MediaClock> clock) {
  for (;;) {
    auto datagram = co_await connection->read_datagram();
    if (!datagram) co_return;
    // A probe's arrival is read before anything else, so that parsing never counts as delay.
    const uint64_t received_us = clock->now_us();
    auto header = proto::parse_datagram_header(*datagram);
    if (!header) continue;
    switch (header->kind) {
      case proto::DatagramKind::Video:
        // Never waits: a full channel (a stalled loop) loses the datagram, not memory.
        (void)media.try_send(std::move(*datagram));
        break;
      case proto::DatagramKind::InputAck:
        if (header->payload.size() >= proto::kInputAckSize) {
          if (auto acknowledged = proto::read_input_ack(header->payload)) {
            input_sender->ack_input(*acknowledged);
          }
        }
        break;
      case proto::DatagramKind::ClockSync:
        on_clock_sync(header->payload, received_us, *clock_samples);
        break;
      case proto::DatagramKind::Audio:
      case proto::DatagramKind::Input:
      case proto::DatagramKind::CursorPosition:
      case proto::DatagramKind::TransportFeedback:
      case proto::DatagramKind::Nack:
        // The window shows only the pointer's shape; the host's position is not drawn.
        break;
    }
  }
}

asio::awaitable<void> forward_control_messages(
    net::Sender<ViewerEvent> events, net::UnboundedReceiver<proto::ControlMessage> stream_events) {
  for (;;) {
    std::optional<proto::ControlMessage> message = co_await stream_events.receive();
    if (!message) co_return;
    if (message->has_cursorshape()) {
      if (!events.send(
              ViewerEvent{ViewerEvent::CursorShape{std::move(*message->mutable_cursorshape())}})) {
        co_return;
      }
    } else if (message->has_displaylist()) {
      if (!events.send(
              ViewerEvent{ViewerEvent::DisplayList{std::move(*message->mutable_displaylist())}})) {
        co_return;
      }
    }
  }
}

asio::awaitable<void> forward_session_end(net::Sender<ViewerEvent> events,
                                          std::shared_ptr<core::SessionHandle> session) {
  auto end_watch = session->end_watch.subscribe();
  // The watch closes when the handle goes; holding the handle here would keep it open.
  session.reset();
  const auto ended = co_await end_watch.wait_for(
      [](const std::optional<core::SessionEndCode>& code) { return code.has_value(); });
  const core::SessionEndCode code = ended && *ended ? **ended : proto::SessionEndCode::Unspecified;
  (void)events.send(ViewerEvent{ViewerEvent::Closed{code}});
}

}  // namespace velm::stream
