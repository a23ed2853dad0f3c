// A hand-driven end of a session connection for handshake tests: opens or accepts one stream,
// writes whatever bytes, frames or messages a test asks for in any order (malformed ones
// included), reads frames under a time limit, and observes how the connection closed.
// Used by one task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "velm/base/expected.hpp"
#include "velm/core/session/control_stream.hpp"
#include "velm/core/session/session_connection.hpp"
#include "velm/core/session/session_error.hpp"
#include "velm/proto/session_control.pb.h"
#include "velm/proto/stream_header.pb.h"

namespace velm::core::testing {

// A frame whose prefix declares `body.size()` bytes, followed by the body.
std::vector<uint8_t> frame_bytes(std::span<const uint8_t> body);

class ScriptedPeer {
 public:
  explicit ScriptedPeer(SharedSessionConnection connection);

  SessionConnection& connection() const { return *connection_; }

  // Opens the stream this peer writes on (the peer learns of it with the first byte).
  asio::awaitable<velm::expected<void, net::ConnectionError>> open();
  // Takes the next stream the other end opened; Timeout when none comes within `limit`.
  asio::awaitable<velm::expected<void, SessionError>> accept(std::chrono::nanoseconds limit);

  // Writes exactly these bytes. Stream(Io) when the stream fails.
  asio::awaitable<velm::expected<void, SessionError>> send_raw(std::span<const uint8_t> bytes);
  // One frame with this body, whatever it holds.
  asio::awaitable<velm::expected<void, SessionError>> send_frame(std::span<const uint8_t> body);
  // A StreamHeader frame of this kind and no file data.
  asio::awaitable<velm::expected<void, SessionError>> send_header(int32_t kind);
  // One message as one frame; its body (the transcript entry).
  asio::awaitable<velm::expected<FrameBody, SessionError>> send(
      const proto::ControlMessage& message);
  // Ends the sending side.
  void finish();

  // The first frame of an accepted stream, as a StreamHeader (256-byte limit).
  asio::awaitable<velm::expected<proto::StreamHeader, SessionError>> read_header(
      std::chrono::nanoseconds limit);
  // The next control message (the control-stream limit).
  asio::awaitable<velm::expected<ReceivedControl, SessionError>> read(
      std::chrono::nanoseconds limit);
  // Every message until `quiet` passes without one, the stream ends or a read fails.
  asio::awaitable<std::vector<proto::ControlMessage>> read_until_quiet(
      std::chrono::nanoseconds quiet);

  void close(uint64_t code, std::string_view reason) { connection_->close(code, reason); }
  std::optional<net::ConnectionError> close_reason() const { return connection_->close_reason(); }
  asio::awaitable<net::ConnectionError> closed() { return connection_->closed(); }

 private:
  SharedSessionConnection connection_;
  std::unique_ptr<net::ByteWriter> writer_;
  std::optional<net::FramedReader> reader_;
};

}  // namespace velm::core::testing
