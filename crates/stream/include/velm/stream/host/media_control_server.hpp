// The host's side of the media-control stream that the viewer opens.
#pragma once

#include <atomic>
#include <memory>

#include <asio/awaitable.hpp>

#include "velm/core/session/session_connection.hpp"
#include "velm/stream/host/host_state.hpp"

namespace velm::stream {

// Serves one media-control stream at a time: accepts the viewer's next stream, reads its
// header (a frame of at most 256 bytes), skips a stream of another kind or one that ends
// before its first byte, sends the last VideoStreamConfig seen (if any) and asks for a
// keyframe; then passes `outbox` messages to the viewer and turns its KeyframeRequests into
// `keyframe_wanted`. A broken stream is dropped and the next one awaited. Ends when the
// connection refuses to accept, when a header cannot be read (too long, cut, undecodable),
// or when `outbox` closes (the media thread has ended). Never logs.
asio::awaitable<void> serve_media_control(core::SharedSessionConnection connection,
                                          std::shared_ptr<std::atomic<bool>> keyframe_wanted,
                                          MediaOutboxReceiver outbox);

}  // namespace velm::stream
