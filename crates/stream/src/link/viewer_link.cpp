#include "velm/stream/link/viewer_link.hpp"

#include <array>
#include <span>
#include <utility>

#include "velm/proto/media_control.hpp"
#include "velm/proto/media_datagram.hpp"
#include "velm/stream/link/shared_clock.hpp"

namespace velm::stream {
namespace {

uint64_t as_us(std::chrono::milliseconds duration) {
  return duration.count() <= 0 ? 0 : static_cast<uint64_t>(duration.count()) * 1000;
}

}  // namespace

ViewerLink start_viewer_link(std::shared_ptr<core::SessionHandle> session,
                             const asio::any_io_executor& executor, ViewerLinkOptions options) {
  auto clock = options.clock ? std::move(options.clock) : shared_system_media_clock();
  auto [media_tx, media_rx] =
      net::make_bounded_channel<MediaDatagram>(executor, kMediaChannelCapacity);
  auto [events_tx, events_rx] = net::make_unbounded_channel<ViewerEvent>(executor);
  auto [outbound_tx, outbound_rx] =
      net::make_unbounded_channel<proto::MediaControlMessage>(executor);

  ViewerLink link(std::move(media_rx), std::move(events_rx), std::move(outbound_tx));
  link.connection = session->connection;
  link.input_sender = std::make_shared<InputSender>(link.connection, clock);
  link.clock_samples = std::make_shared<ClockSamples>();
  link.clock = clock;
  link.timings = options.timings;

  link.tasks.emplace_back(net::spawn_task(
      executor, run_viewer_media_control(link.connection, events_tx, std::move(outbound_rx))));
  link.tasks.emplace_back(net::spawn_task(
      executor, receive_viewer_datagrams(std::move(media_tx), link.connection, link.input_sender,
                                         link.clock_samples, clock)));
  if (auto stream_events = core::take_stream_events(*session)) {
    link.tasks.emplace_back(
        net::spawn_task(executor, forward_control_messages(events_tx, std::move(*stream_events))));
  }
  link.tasks.emplace_back(
      net::spawn_task(executor, forward_session_end(std::move(events_tx), std::move(session))));

  link.link_start_us = clock->now_us();
  link.last_input_resend_us = link.link_start_us;
  link.last_video_us = link.link_start_us;
  return link;
}

bool send_clock_probe(ViewerLink& link) {
  const uint64_t now = link.clock->now_us();
  if (!clock_probe_due(link.link_start_us, link.last_probe_us, now, link.timings)) return false;
  link.last_probe_us = now;
  ++link.probe_counter;

  std::array<uint8_t, proto::kMediaHeaderSize + proto::kClockSyncSize> datagram{};
  (void)proto::write_datagram_header(link.probe_counter, proto::DatagramKind::ClockSync, datagram);
  const proto::ClockSyncRecord request{.phase = proto::ClockSyncRecord::kRequest,
                                       .probe = link.probe_counter,
                                       .request_sent_us = link.clock->now_us()};
  (void)proto::write_clock_sync(request, std::span(datagram).subspan(proto::kMediaHeaderSize));
  (void)link.connection->send_datagram(datagram);
  return true;
}

std::optional<int64_t> clock_offset(const ViewerLink& link) { return link.clock_samples->offset(); }

std::optional<uint32_t> glass_to_glass_latency(const ViewerLink& link, uint32_t capture_time_us) {
  return glass_to_glass_latency(clock_offset(link), link.clock->now_us(), capture_time_us);
}

bool request_keyframe(ViewerLink& link, proto::KeyframeReason::Value reason) {
  const uint64_t now = link.clock->now_us();
  const auto& last = link.last_keyframe_request_us;
  if (reason != proto::KeyframeReason::DecoderFailed && last) {
    const uint64_t since = now > *last ? now - *last : 0;
    if (since < as_us(link.timings.keyframe_request_limit)) return false;
  }
  if (!link.stream_config) return false;
  link.last_keyframe_request_us = now;
  return link.outbound.send(
      proto::make_media_control_message(proto::make_keyframe_request(*link.stream_config, reason)));
}

}  // namespace velm::stream
