// The viewer link's four tasks on the core runtime. Each ends by itself when its source ends
// and reports nothing: the viewer loop learns of an end only through its channels closing.
// All of them honour abort at every wait.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "velm/core/session/session_connection.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/media/time_base.hpp"
#include "velm/net/async/channel.hpp"
#include "velm/proto/media_control.pb.h"
#include "velm/proto/session_control.pb.h"
#include "velm/stream/link/clock_sync.hpp"
#include "velm/stream/link/input_sender.hpp"
#include "velm/stream/link/viewer_event.hpp"

namespace velm::stream {

// One received QUIC datagram, header included.
using MediaDatagram = std::vector<uint8_t>;

// Opens the media-control stream and writes its StreamHeader, then serves both directions:
// each VideoStreamConfig from the host goes to `events` as StreamConfigured (other kinds are
// dropped), each message from `outbound` is written as one frame. Ends on a failed open,
// write, read or decode, at the end of the host's side, or when `outbound` closes.
asio::awaitable<void> run_viewer_media_control(core::SharedSessionConnection connection,
                                               net::Sender<ViewerEvent> events,
                                               net::Receiver<proto::MediaControlMessage> outbound);

// Reads the connection's datagrams until it closes: Video goes to `media` without waiting
// (dropped when the channel is full or its receiver gone), InputAck to the input sender, a
// ClockSync response becomes a clock sample (its arrival read from `clock` first); anything
// else, and whatever is malformed, is dropped.
asio::awaitable<void> receive_viewer_datagrams(net::Sender<MediaDatagram> media,
                                               core::SharedSessionConnection connection,
                                               std::shared_ptr<InputSender> input_sender,
                                               std::shared_ptr<ClockSamples> clock_samples,
                                               std::shared_ptr<media::MediaClock> clock);

// Passes the session's CursorShape and DisplayList messages to `events` in order and drops
// every other kind. Ends when `stream_events` ends or the loop is gone.
asio::awaitable<void> forward_control_messages(
    net::Sender<ViewerEvent> events, net::UnboundedReceiver<proto::ControlMessage> stream_events);

// Waits for the session's end code and sends it as Closed (Unspecified when the end watch
// goes away without one). Holds no reference to the session while it waits.
asio::awaitable<void> forward_session_end(net::Sender<ViewerEvent> events,
                                          std::shared_ptr<core::SessionHandle> session);

}  // namespace velm::stream
