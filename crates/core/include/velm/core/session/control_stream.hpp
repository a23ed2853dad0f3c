// Control-stream message I/O: one ControlMessage per frame, each read under a time limit,
// and each read or written frame body handed back for the handshake transcript.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "velm/base/expected.hpp"
#include "velm/core/session/session_error.hpp"
#include "velm/net/framing/byte_stream.hpp"
#include "velm/net/framing/framing.hpp"
#include "velm/proto/session_control.pb.h"

namespace velm::core {

// Largest control frame body, both directions (the length prefix is not counted).
inline constexpr uint64_t kControlFrameLimit = 524'288;

// The bytes of one encoded ControlMessage without its length prefix; shared and read-only.
using FrameBody = std::shared_ptr<const std::vector<uint8_t>>;

// A session's control stream. Created by each handshake and handed on to the session's control
// loop, positioned after SessionStart.
struct ControlStream {
  net::FramedReader reader;
  net::FramedWriter writer;
};

// Both halves framed with the control-stream limit.
ControlStream make_control_stream(std::unique_ptr<net::ByteReader> receive,
                                  std::unique_ptr<net::ByteWriter> send);

struct ReceivedControl {
  proto::ControlMessage message;
  FrameBody body;
};

// One message within `limit`: Timeout when no complete frame arrives in time (a frame that is
// complete when data arrives is taken), Closed at a clean end of the stream, Stream with the
// framing error (Truncated, Io, TooLarge before the body is read, Decode), Protocol
// "empty control message" for a message without a kind. A limit too large to add to the
// current time means no limit. The reader loses nothing when the limit passes: a later read
// continues where this one stopped. Owns the reader for its duration.
asio::awaitable<velm::expected<ReceivedControl, SessionError>> read_control_message(
    net::FramedReader& reader, std::chrono::nanoseconds limit);

// Writes `message` as one frame and returns its body (the very bytes sent). Stream with
// Framing(TooLarge) when the body exceeds the writer's limit (nothing is written), or with Io.
// No time limit of its own. Owns the writer for its duration.
asio::awaitable<velm::expected<FrameBody, SessionError>> send_control_message(
    net::FramedWriter& writer, const proto::ControlMessage& message);

}  // namespace velm::core
