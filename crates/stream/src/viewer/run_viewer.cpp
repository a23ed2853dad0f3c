#include "velm/stream/viewer/run_viewer.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velm/base/log.hpp"
#include "velm/media/input/key_map.hpp"
#include "velm/media/packet/frame_reassembler.hpp"
#include "velm/proto/in_session.hpp"
#include "velm/stream/link/shared_clock.hpp"
#include "velm/stream/link/viewer_link.hpp"
#include "velm/stream/viewer/viewer_statistics.hpp"
#include "velm/stream/viewer/window_input.hpp"
#include "velm/stream/viewer_registry.hpp"

namespace velm::stream {
namespace {

constexpr velm::ModuleLog<"velm_stream::viewer::windows"> kLog;

using core::SessionEndCode;

uint64_t elapsed_us(uint64_t from, uint64_t to) { return to > from ? to - from : 0; }

uint64_t duration_us(std::chrono::nanoseconds duration) {
  return duration.count() <= 0 ? 0 : static_cast<uint64_t>(duration.count()) / 1000;
}

// What a pass decided: go on, end normally with a code, or fail.
using PassResult = std::optional<velm::expected<SessionEndCode, ViewerError>>;

// Everything the viewer builds, declared so that destruction releases it in the required
// order: decoder, presenter, window, device, registry entry, link, and the claim last.
struct ViewerParts {
  ViewerClaim claim;
  std::optional<ViewerLink> link;
  ViewerRegistry::Entry registry_entry;
  std::optional<media::GpuDevice> device;
  std::unique_ptr<media::ViewerWindow> window;
  std::unique_ptr<media::Presenter> presenter;
  std::unique_ptr<media::H264Decoder> decoder;
};

class ViewerLoop {
 public:
  ViewerLoop(std::shared_ptr<core::SessionHandle> session, ViewerOptions options,
             ViewerEnvironment environment, ViewerParts& parts,
             const core::SessionSnapshot& snapshot)
      : session_(std::move(session)),
        options_(std::move(options)),
        environment_(std::move(environment)),
        clock_(*parts.link->clock),
        link_(*parts.link),
        window_(*parts.window),
        presenter_(*parts.presenter),
        decoder_(*parts.decoder),
        peer_name_(snapshot.peer_name),
        peer_platform_(snapshot.peer_platform),
        path_text_(path_kind_text(snapshot.path)) {
    const uint64_t now = clock_.now_us();
    period_.start_us = now;
    link_.received_bytes = 0;
    started_us_ = now;
  }

  velm::expected<SessionEndCode, ViewerError> run() {
    for (;;) {
      if (auto end = pass()) return std::move(*end);
    }
  }

 private:
  PassResult pass() {
    // 1. The time limit ends the viewer as a close of its window would.
    if (options_.max_duration &&
        elapsed_us(started_us_, clock_.now_us()) >= duration_us(*options_.max_duration)) {
      return close_locally();
    }
    // 2. Window input.
    for (const media::ViewerWindowEvent& event : window_.pump()) {
      if (auto end = handle_window_event(event)) return end;
    }
    // 3. Link events; the configuration and display list apply at once.
    events_.clear();
    bool closed = false;
    while (auto event = link_.events.try_receive()) {
      apply_link_event(*event);
      events_.push_back(std::move(*event));
    }
    if (link_.events.is_closed() && link_.events.size() == 0) {
      events_.push_back(ViewerEvent{ViewerEvent::Closed{proto::SessionEndCode::NetworkLost}});
      closed = true;
    }
    newest_.reset();
    if (!closed) {
      // 4. Video, then 5. a keyframe after a failed decode.
      const bool decode_failed = receive_video();
      if (decode_failed) {
        link_.last_keyframe_request_us.reset();
        request_keyframe(link_, proto::KeyframeReason::DecoderFailed);
      }
    }
    // 6. The pass's events in order.
    for (const ViewerEvent& event : events_) {
      if (auto end = handle_link_event(event)) return end;
    }
    // 7. Present the newest picture of the pass.
    if (auto failed = present_newest()) return failed;
    // 8. Statistics.
    if (const uint64_t now = clock_.now_us();
        statistics_period_due(period_, now, environment_.timings.statistics_period)) {
      close_period(now);
    }
    return std::nullopt;
  }

  PassResult close_locally() {
    core::request_session_end(*session_, proto::SessionEndCode::LocalDisconnect);
    return velm::expected<SessionEndCode, ViewerError>(proto::SessionEndCode::LocalDisconnect);
  }

  PassResult handle_window_event(const media::ViewerWindowEvent& event) {
    using Kind = media::ViewerWindowEvent::Kind;
    InputSender& input = *link_.input_sender;
    switch (event.kind) {
      case Kind::Resize:
        if (auto resized = presenter_.resize(event.first, event.second); !resized) {
          return velm::unexpected(ViewerError(resized.error()));
        }
        return std::nullopt;
      case Kind::PointerMove:
        if (auto at = pointer_fractions(presenter_.video_rectangle(), event.first_signed(),
                                        event.second_signed())) {
          input.send_pointer_move(at->x, at->y);
        }
        return std::nullopt;
      case Kind::Button:
        if (auto at = pointer_fractions(presenter_.video_rectangle(), event.first_signed(),
                                        event.second_signed())) {
          input.send_pointer_button(pointer_button_number(event.detail), event.pressed != 0, at->x,
                                    at->y);
        }
        return std::nullopt;
      case Kind::Wheel:
        input.send_scroll(event.first_signed(), event.second_signed(), false);
        return std::nullopt;
      case Kind::Key: {
        const bool extended = event.detail != 0;
        if (auto key = key_input_event(media::scancode_to_hid_usage(event.first, extended),
                                       event.first, extended, event.pressed != 0, peer_platform_)) {
          input.send_input_event(std::move(*key));
        }
        return std::nullopt;
      }
      case Kind::Character:
        if (auto text = character_input_event(event.first, peer_platform_)) {
          input.send_input_event(std::move(*text));
        }
        return std::nullopt;
      case Kind::FocusLost: {
        // Keys and buttons held when the window lost focus would never see their release.
        proto::InputEvent release;
        release.mutable_releaseall();
        input.send_input_event(std::move(release));
        return std::nullopt;
      }
      case Kind::Close:
        return close_locally();
    }
    return std::nullopt;
  }

  void apply_link_event(const ViewerEvent& event) {
    if (const auto* configured = std::get_if<ViewerEvent::StreamConfigured>(&event.kind)) {
      const auto epoch = static_cast<uint8_t>(configured->config.epoch());
      if (link_.reassembler.epoch() != epoch) link_.reassembler.start_epoch(epoch);
      link_.stream_config = configured->config;
      link_.input_sender->update_input_geometry(link_.stream_config, link_.display_list);
    } else if (const auto* displays = std::get_if<ViewerEvent::DisplayList>(&event.kind)) {
      link_.display_list = displays->displays;
      link_.input_sender->update_input_geometry(link_.stream_config, link_.display_list);
    }
  }

  // Takes the waiting video; true when a decode failed.
  bool receive_video() {
    bool decode_failed = false;
    std::optional<MediaDatagram> datagram =
        link_.media.receive_blocking_for(environment_.timings.viewer_media_wait);
    if (datagram) link_.last_video_us = clock_.now_us();
    while (datagram) {
      link_.received_bytes += datagram->size();
      decode_failed |= take_datagram(*datagram);
      datagram = link_.media.try_receive();
    }
    if (link_.media.is_closed() && link_.media.size() == 0) {
      await_session_end_after_link_loss();
      return decode_failed;
    }
    // The channel is empty: the periodic duties of every pass, with or without video. Frames
    // still collecting after a quiet spell have lost datagrams; give them up so that the
    // keyframe request below restores the picture even when the desktop stays still.
    const uint64_t quiet_since = link_.last_video_us;
    if (link_.reassembler.incomplete_frames() > 0 &&
        elapsed_us(quiet_since, clock_.now_us()) >=
            static_cast<uint64_t>(environment_.timings.incomplete_frame_expiry.count()) * 1000) {
      link_.reassembler.give_up_incomplete_frames();
    }
    if (link_.stream_config && link_.reassembler.needs_keyframe()) {
      request_keyframe(link_, proto::KeyframeReason::ReassemblyLoss);
    }
    send_clock_probe(link_);
    const uint64_t now = clock_.now_us();
    if (elapsed_us(link_.last_input_resend_us, now) >
        static_cast<uint64_t>(environment_.timings.input_resend.count()) * 1000) {
      link_.last_input_resend_us = now;
      link_.input_sender->resend_input_window();
    }
    return decode_failed;
  }

  // The media channel closes when the connection goes, a moment before the session publishes
  // why it ended (a local or remote end closes the connection first). Wait for that code on
  // the event channel, in real time, and report NetworkLost only when none comes.
  void await_session_end_after_link_loss() {
    const auto now = std::chrono::steady_clock::now();
    if (!media_closed_at_) media_closed_at_ = now;
    const auto waited = now - *media_closed_at_;
    if (waited >= environment_.timings.session_end_grace) {
      events_.push_back(ViewerEvent{ViewerEvent::Closed{proto::SessionEndCode::NetworkLost}});
      return;
    }
    auto event = link_.events.receive_blocking_for(std::min<std::chrono::steady_clock::duration>(
        environment_.timings.session_end_grace - waited, environment_.timings.viewer_media_wait));
    if (!event) return;
    apply_link_event(*event);
    events_.push_back(std::move(*event));
  }

  // Feeds one datagram to reassembly and a completed frame to the decoder; true when the
  // decode failed. Malformed and unusable datagrams are passed over.
  bool take_datagram(const MediaDatagram& datagram) {
    auto accepted = link_.reassembler.accept_media_fragment(datagram);
    if (!accepted || !*accepted) return false;
    const media::CompletedFrame& frame = **accepted;
    auto decoded = decoder_.decode(frame.bytes, frame.keyframe);
    if (!decoded) {
      kLog->debug("decode failed; asking for a keyframe error={}", decoded.error().message());
      return true;
    }
    if (*decoded) {
      // The picture it replaces is released here, unpresented.
      newest_.emplace(NewestPicture{std::move(**decoded), frame.capture_time_us});
    }
    return false;
  }

  PassResult handle_link_event(const ViewerEvent& event) {
    if (const auto* configured = std::get_if<ViewerEvent::StreamConfigured>(&event.kind)) {
      kLog->info("stream configured width={} height={} epoch={} encoder={}",
                 configured->config.width(), configured->config.height(),
                 configured->config.epoch(), configured->config.implementation_name());
    } else if (const auto* cursor = std::get_if<ViewerEvent::CursorShape>(&event.kind)) {
      // The peer's sizes are checked in 64 bits before any pixel is read.
      if (auto image = proto::cursor_image(cursor->shape)) {
        window_.apply_remote_cursor(static_cast<int32_t>(image->width),
                                    static_cast<int32_t>(image->height), image->hotspot_x,
                                    image->hotspot_y, image->rgba);
      }
    } else if (const auto* closed = std::get_if<ViewerEvent::Closed>(&event.kind)) {
      return velm::expected<SessionEndCode, ViewerError>(closed->code);
    }
    return std::nullopt;
  }

  PassResult present_newest() {
    if (!newest_) return std::nullopt;
    NewestPicture picture = std::move(*newest_);
    newest_.reset();
    if (!link_.stream_config) return std::nullopt;  // released unpresented
    if (auto shown = presenter_.present(picture.frame, link_.stream_config->width(),
                                        link_.stream_config->height());
        !shown) {
      return velm::unexpected(ViewerError(shown.error()));
    }
    if (options_.same_clock) {
      period_.latency_samples_us.push_back(static_cast<uint32_t>(clock_.now_us()) -
                                           picture.capture_time_us);
    } else if (auto latency = glass_to_glass_latency(link_, picture.capture_time_us)) {
      period_.latency_samples_us.push_back(*latency);
    }
    ++period_.frames_presented;
    return std::nullopt;
  }

  // Closes the period at `now`, which also starts the next one, so no time falls between.
  void close_period(uint64_t now) {
    const ViewerStats stats = close_statistics_period(
        period_, {.length = std::chrono::microseconds(elapsed_us(period_.start_us, now)),
                  .received_bytes = link_.received_bytes,
                  .lost_frames = link_.reassembler.lost(),
                  .rtt = link_.connection->rtt()});
    link_.received_bytes = 0;
    if (options_.on_stats && *options_.on_stats) (*options_.on_stats)(stats);
    emit_viewer_stats(stats);
    window_.set_viewer_title(viewer_title(options_.title, peer_name_, stats, path_text_));
    period_ = StatisticsPeriod{.start_us = now, .frames_presented = 0, .latency_samples_us = {}};
  }

  struct NewestPicture {
    media::DecodedFrame frame;
    uint32_t capture_time_us = 0;
  };

  std::shared_ptr<core::SessionHandle> session_;
  ViewerOptions options_;
  ViewerEnvironment environment_;
  media::MediaClock& clock_;
  ViewerLink& link_;
  media::ViewerWindow& window_;
  media::Presenter& presenter_;
  media::H264Decoder& decoder_;
  const std::string peer_name_;
  const proto::DevicePlatform::Value peer_platform_;
  const std::string path_text_;
  uint64_t started_us_ = 0;
  // When the media channel was first seen closed (the connection went).
  std::optional<std::chrono::steady_clock::time_point> media_closed_at_;
  StatisticsPeriod period_;
  std::vector<ViewerEvent> events_;      // the pass's link events
  std::optional<NewestPicture> newest_;  // the pass's newest decoded picture
};

// The first display marked primary, else the first one.
const media::CaptureDisplay* choose_display(const std::vector<media::CaptureDisplay>& displays) {
  for (const auto& display : displays) {
    if (display.primary) return &display;
  }
  return displays.empty() ? nullptr : &displays.front();
}

velm::expected<SessionEndCode, ViewerError> start_and_run(
    std::shared_ptr<core::SessionHandle> session, const asio::any_io_executor& runtime,
    ViewerOptions options, ViewerEnvironment environment, ViewerParts& parts) {
  const media::MediaPlatform& platform = environment.platform;
  if (platform.start_thread) {
    if (auto started = platform.start_thread(); !started) {
      return velm::unexpected(ViewerError(started.error()));
    }
  }

  parts.link.emplace(start_viewer_link(
      session, runtime,
      ViewerLinkOptions{.clock = environment.clock, .timings = environment.timings}));

  std::unique_ptr<media::DisplaySource> source =
      platform.display_source ? platform.display_source() : nullptr;
  if (!source) return velm::unexpected(ViewerError(ViewerError::NoDisplay{}));
  auto displays = source->enumerate_displays();
  if (!displays) return velm::unexpected(ViewerError(displays.error()));
  const media::CaptureDisplay* display = choose_display(*displays);
  if (display == nullptr) return velm::unexpected(ViewerError(ViewerError::NoDisplay{}));
  auto device = source->create_device(*display);
  if (!device) return velm::unexpected(ViewerError(device.error()));
  parts.device.emplace(std::move(*device));

  const core::SessionSnapshot snapshot = core::snapshot_session(*session);
  parts.registry_entry = viewer_registry().insert(snapshot.session_id, parts.link->input_sender);

  auto window = platform.create_window(options.title + " \u2014 " + snapshot.peer_name,
                                       kViewerWindowWidth, kViewerWindowHeight);
  if (!window) return velm::unexpected(ViewerError(window.error()));
  parts.window = std::move(*window);

  auto presenter = platform.create_presenter(*parts.device, *parts.window);
  if (!presenter) return velm::unexpected(ViewerError(presenter.error()));
  parts.presenter = std::move(*presenter);
  auto decoder = platform.create_decoder(*parts.device);
  if (!decoder) return velm::unexpected(ViewerError(decoder.error()));
  parts.decoder = std::move(*decoder);

  ViewerLoop loop(std::move(session), std::move(options), std::move(environment), parts, snapshot);
  return loop.run();
}

}  // namespace

ViewerResult run_viewer(std::shared_ptr<core::SessionHandle> session,
                        const asio::any_io_executor& runtime, ViewerOptions options,
                        ViewerEnvironment environment) {
  auto claim = claim_viewer(*session);
  if (!claim) {
    kLog->warn("{} session={}", viewer_refusal_text(claim.error()),
               core::session_id_hex(core::snapshot_session(*session).session_id));
    return ViewerOutcome(claim.error());
  }
  ViewerParts parts;
  parts.claim = std::move(*claim);
  auto ended =
      start_and_run(std::move(session), runtime, std::move(options), std::move(environment), parts);
  if (!ended) return velm::unexpected(std::move(ended.error()));
  return ViewerOutcome(*ended);
}

}  // namespace velm::stream
