#include "velm/core/session/control_stream.hpp"

#include <optional>
#include <span>
#include <utility>
#include <variant>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "velm/net/async/select.hpp"
#include "velm/proto/codec.hpp"
#include "velm/proto/session_control.hpp"

namespace velm::core {

namespace {

using FrameRead = velm::expected<std::optional<std::span<const uint8_t>>, net::FramedError>;

size_t varint_len(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

SessionError stream_error(net::FramedError error) {
  return SessionError(SessionError::Stream{std::move(error)});
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

// A read that either finishes or, when the limit passes first, reports nothing.
asio::awaitable<std::optional<FrameRead>> read_frame_within(net::FramedReader& reader,
                                                            std::chrono::nanoseconds limit) {
  const auto now = std::chrono::steady_clock::now();
  const auto headroom = std::chrono::steady_clock::time_point::max() - now;
  if (limit.count() < 0) limit = std::chrono::nanoseconds(0);
  if (limit >= headroom) co_return co_await reader.read_frame();
  auto winner = co_await net::select(
      reader.read_frame(),
      sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit)));
  if (winner.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(winner));
}

}  // namespace

ControlStream make_control_stream(std::unique_ptr<net::ByteReader> receive,
                                  std::unique_ptr<net::ByteWriter> send) {
  return ControlStream{net::FramedReader(std::move(receive), kControlFrameLimit),
                       net::FramedWriter(std::move(send), kControlFrameLimit)};
}

asio::awaitable<velm::expected<ReceivedControl, SessionError>> read_control_message(
    net::FramedReader& reader, std::chrono::nanoseconds limit) {
  auto read = co_await read_frame_within(reader, limit);
  if (!read) co_return velm::unexpected(SessionError(SessionError::Timeout{}));
  if (!*read) co_return velm::unexpected(stream_error(std::move(read->error())));
  if (!**read) co_return velm::unexpected(SessionError(SessionError::Closed{}));

  const std::span<const uint8_t> body = ***read;
  auto message = proto::decode<proto::ControlMessage>(body);
  if (!message) {
    co_return velm::unexpected(stream_error(
        net::FramedError(net::FramedError::Framing{proto::FrameError(proto::FrameError::Decode{
            std::move(message.error()), varint_len(body.size()) + body.size()})})));
  }
  if (auto kind = proto::require_variant(*message); !kind) {
    co_return velm::unexpected(
        SessionError(SessionError::Protocol{std::string(kind.error().message())}));
  }
  co_return ReceivedControl{std::move(*message),
                            std::make_shared<const std::vector<uint8_t>>(body.begin(), body.end())};
}

asio::awaitable<velm::expected<FrameBody, SessionError>> send_control_message(
    net::FramedWriter& writer, const proto::ControlMessage& message) {
  auto body = co_await writer.write_message_with_body(message);
  if (!body) co_return velm::unexpected(stream_error(std::move(body.error())));
  co_return std::make_shared<const std::vector<uint8_t>>(std::move(*body));
}

}  // namespace velm::core
