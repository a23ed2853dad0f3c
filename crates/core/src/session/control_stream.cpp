#include "velm/core/session/control_stream.hpp"

#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "velm/net/async/sleep.hpp"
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

}  // namespace

ControlStream make_control_stream(std::unique_ptr<net::ByteReader> receive,
                                  std::unique_ptr<net::ByteWriter> send) {
  return ControlStream{net::FramedReader(std::move(receive), kControlFrameLimit),
                       net::FramedWriter(std::move(send), kControlFrameLimit)};
}

asio::awaitable<velm::expected<ReceivedControl, SessionError>> read_control_message(
    net::FramedReader& reader, std::chrono::nanoseconds limit) {
  auto read = co_await net::with_timeout(reader.read_frame(), limit);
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
