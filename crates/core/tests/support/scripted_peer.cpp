#include "support/scripted_peer.hpp"

#include <utility>
#include <variant>

#include "velm/net/async/sleep.hpp"
#include "velm/proto/codec.hpp"
#include "velm/proto/stream_header.hpp"

namespace velm::core::testing {

namespace {

SessionError io_error(net::StreamError error) {
  return SessionError(SessionError::Stream{net::FramedError(net::FramedError::Io{error})});
}

}  // namespace

std::vector<uint8_t> frame_bytes(std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  uint64_t len = body.size();
  while (len >= 0x80) {
    out.push_back(static_cast<uint8_t>(len | 0x80));
    len >>= 7;
  }
  out.push_back(static_cast<uint8_t>(len));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

ScriptedPeer::ScriptedPeer(SharedSessionConnection connection)
    : connection_(std::move(connection)) {}

asio::awaitable<velm::expected<void, net::ConnectionError>> ScriptedPeer::open() {
  auto stream = co_await connection_->open_stream();
  if (!stream) co_return velm::unexpected(std::move(stream.error()));
  writer_ = std::move(stream->send);
  reader_.emplace(std::move(stream->receive), kControlFrameLimit);
  co_return velm::expected<void, net::ConnectionError>();
}

asio::awaitable<velm::expected<void, SessionError>> ScriptedPeer::accept(
    std::chrono::nanoseconds limit) {
  auto winner = co_await net::with_timeout(connection_->accept_stream(), limit);
  if (!winner) co_return velm::unexpected(SessionError(SessionError::Timeout{}));
  auto& stream = *winner;
  if (!stream) co_return velm::unexpected(SessionError(SessionError::Closed{}));
  writer_ = std::move(stream->send);
  reader_.emplace(std::move(stream->receive), kControlFrameLimit);
  co_return velm::expected<void, SessionError>();
}

asio::awaitable<velm::expected<void, SessionError>> ScriptedPeer::send_raw(
    std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto written = co_await writer_->write_some(bytes);
    if (!written) co_return velm::unexpected(io_error(written.error()));
    bytes = bytes.subspan(*written);
  }
  co_return velm::expected<void, SessionError>();
}

asio::awaitable<velm::expected<void, SessionError>> ScriptedPeer::send_frame(
    std::span<const uint8_t> body) {
  co_return co_await send_raw(frame_bytes(body));
}

asio::awaitable<velm::expected<void, SessionError>> ScriptedPeer::send_header(int32_t kind) {
  proto::StreamHeader header;
  header.set_kind(kind);
  co_return co_await send_frame(proto::encode_to_vector(header));
}

asio::awaitable<velm::expected<FrameBody, SessionError>> ScriptedPeer::send(
    const proto::ControlMessage& message) {
  auto body = std::make_shared<const std::vector<uint8_t>>(proto::encode_to_vector(message));
  auto sent = co_await send_frame(*body);
  if (!sent) co_return velm::unexpected(std::move(sent.error()));
  co_return body;
}

void ScriptedPeer::finish() {
  if (writer_) (void)writer_->finish();
}

asio::awaitable<velm::expected<proto::StreamHeader, SessionError>> ScriptedPeer::read_header(
    std::chrono::nanoseconds limit) {
  reader_->set_max_frame_len(proto::kStreamHeaderMaxFrameLen);
  auto winner = co_await net::with_timeout(reader_->read_message<proto::StreamHeader>(), limit);
  reader_->set_max_frame_len(kControlFrameLimit);
  if (!winner) co_return velm::unexpected(SessionError(SessionError::Timeout{}));
  auto& header = *winner;
  if (!header) co_return velm::unexpected(SessionError(SessionError::Stream{header.error()}));
  if (!*header) co_return velm::unexpected(SessionError(SessionError::Closed{}));
  co_return std::move(**header);
}

asio::awaitable<velm::expected<ReceivedControl, SessionError>> ScriptedPeer::read(
    std::chrono::nanoseconds limit) {
  co_return co_await read_control_message(*reader_, limit);
}

asio::awaitable<std::vector<proto::ControlMessage>> ScriptedPeer::read_until_quiet(
    std::chrono::nanoseconds quiet) {
  std::vector<proto::ControlMessage> messages;
  for (;;) {
    auto got = co_await read_control_message(*reader_, quiet);
    if (!got) co_return messages;
    messages.push_back(std::move(got->message));
  }
}

}  // namespace velm::core::testing
