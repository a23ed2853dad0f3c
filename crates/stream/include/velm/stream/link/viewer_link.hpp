// The network side of one viewer: the link's four tasks on the core runtime, the two channels
// that carry their results to the viewer loop, and the loop's own link state (stream
// configuration, display list, clock probes, keyframe requests). The loop owns the link on
// its thread; dropping it aborts every task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "velm/core/session/session_connection.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/media/media_timings.hpp"
#include "velm/media/packet/frame_reassembler.hpp"
#include "velm/media/time_base.hpp"
#include "velm/net/async/channel.hpp"
#include "velm/net/async/task.hpp"
#include "velm/proto/in_session.pb.h"
#include "velm/proto/media_control.pb.h"
#include "velm/stream/link/clock_sync.hpp"
#include "velm/stream/link/input_sender.hpp"
#include "velm/stream/link/link_tasks.hpp"
#include "velm/stream/link/viewer_event.hpp"

namespace velm::stream {

// Video datagrams waiting for the loop. The loop takes everything waiting every pass (at
// least every few milliseconds); 4096 datagrams of up to 1400 bytes is about 5.6 MB, over a
// second of a 40 Mbit/s stream, so only a stalled loop ever fills it, and then it loses
// datagrams instead of memory.
inline constexpr size_t kMediaChannelCapacity = 4096;

// What the link runs with; tests give a manual clock and shorter timings.
struct ViewerLinkOptions {
  std::shared_ptr<media::MediaClock> clock;  // the system media clock when null
  media::MediaTimings timings;
};

// Owned by the viewer loop and used on its thread only, except for the shared members
// (input sender, clock samples), which lock themselves.
struct ViewerLink {
  ViewerLink(net::Receiver<MediaDatagram> media_, net::Receiver<ViewerEvent> events_,
             net::Sender<proto::MediaControlMessage> outbound_)
      : media(std::move(media_)), events(std::move(events_)), outbound(std::move(outbound_)) {}
  ViewerLink(ViewerLink&&) = default;
  ViewerLink& operator=(ViewerLink&&) = delete;
  ViewerLink(const ViewerLink&) = delete;
  ~ViewerLink() = default;

  // Video datagrams, header included, in arrival order; closes when the datagram task ends.
  net::Receiver<MediaDatagram> media;
  // Closes when the media-control, control-message and session-end tasks have all ended.
  net::Receiver<ViewerEvent> events;

  // Turns the media channel's datagrams into frames (six slots); no epoch until the loop
  // stores the first configuration.
  media::FrameReassembler reassembler;
  // The last DisplayList and VideoStreamConfig the loop stored.
  proto::DisplayList display_list;
  std::optional<proto::VideoStreamConfig> stream_config;

  // Instants on the link's clock, microseconds.
  uint64_t link_start_us = 0;
  uint64_t last_input_resend_us = 0;
  uint64_t last_video_us = 0;  // when the loop last took a video datagram; the link start at first
  std::optional<uint64_t> last_probe_us;
  std::optional<uint64_t> last_keyframe_request_us;

  // Messages for the host on the media-control stream (keyframe requests).
  net::Sender<proto::MediaControlMessage> outbound;
  std::shared_ptr<InputSender> input_sender;
  std::shared_ptr<ClockSamples> clock_samples;
  uint16_t probe_counter = 0;   // the number of the last clock probe
  uint64_t received_bytes = 0;  // video bytes in the current statistics period

  core::SharedSessionConnection connection;
  std::shared_ptr<media::MediaClock> clock;
  media::MediaTimings timings;

  // The spawned tasks in spawn order: media control, datagrams, control messages (only when
  // the session's stream events were still there to take), session end. Destroyed first, so
  // every task is aborted before anything else of the link goes.
  std::vector<net::ScopedTask> tasks;
};

// Builds the link of a controller-side session and spawns its tasks on `executor` (the core
// runtime; its context must outlive the link). Never fails and never waits; any thread.
ViewerLink start_viewer_link(std::shared_ptr<core::SessionHandle> session,
                             const asio::any_io_executor& executor, ViewerLinkOptions options = {});

// Sends a ClockSync request when one is due (see clock_probe_due); true when one was sent
// (a failed send counts as sent: the probe is not repeated before its time).
bool send_clock_probe(ViewerLink& link);

// The offset of the most trustworthy clock sample; none before the first.
std::optional<int64_t> clock_offset(const ViewerLink& link);

// Latency of a frame captured at `capture_time_us` (host clock, low 32 bits), presented now;
// none without a clock offset or when the estimate is 10 s or more (or in the future).
std::optional<uint32_t> glass_to_glass_latency(const ViewerLink& link, uint32_t capture_time_us);

// Queues a KeyframeRequest for the configured stream; true when queued. Nothing happens
// before the first VideoStreamConfig (and the limit does not start), nor within
// keyframe_request_limit of the previous request, so a reassembler that keeps needing a
// keyframe cannot flood the host. A DecoderFailed request is not held back by the limit (it
// comes once per failed decode) and starts it anew.
bool request_keyframe(ViewerLink& link, proto::KeyframeReason::Value reason);

}  // namespace velm::stream
