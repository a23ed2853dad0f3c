// The two halves of a QUIC bidirectional stream, as ByteReader and ByteWriter.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>

#include "velm/net/framing/byte_stream.hpp"

namespace velm::net {

class ConnectionCore;
struct StreamCore;

// Send half. Bytes written stay buffered until the peer acknowledges them; a write waits
// while the stream's buffer is full. Dropping it unfinished finishes the stream.
class SendStream final : public ByteWriter {
 public:
  SendStream(std::shared_ptr<ConnectionCore> connection, std::shared_ptr<StreamCore> stream);
  ~SendStream() override;
  SendStream(const SendStream&) = delete;
  SendStream& operator=(const SendStream&) = delete;

  asio::awaitable<velm::expected<size_t, StreamError>> write_some(
      std::span<const uint8_t> bytes) override;
  velm::expected<void, StreamError> finish() override;
  // Abandons the sending side with an application code (RESET_STREAM).
  void reset(uint64_t code);
  int64_t id() const;

 private:
  std::shared_ptr<ConnectionCore> connection_;
  std::shared_ptr<StreamCore> stream_;
  bool done_ = false;  // finished or reset here
};

// Receive half. Reading returns flow-control credit to the peer. Dropping it before the end
// asks the peer to stop sending (code 0).
class RecvStream final : public ByteReader {
 public:
  RecvStream(std::shared_ptr<ConnectionCore> connection, std::shared_ptr<StreamCore> stream);
  ~RecvStream() override;
  RecvStream(const RecvStream&) = delete;
  RecvStream& operator=(const RecvStream&) = delete;

  asio::awaitable<velm::expected<size_t, StreamError>> read_some(std::span<uint8_t> into) override;
  // Asks the peer to stop sending (STOP_SENDING) with an application code.
  void stop(uint64_t code);
  int64_t id() const;

 private:
  std::shared_ptr<ConnectionCore> connection_;
  std::shared_ptr<StreamCore> stream_;
  bool ended_ = false;  // the end, an error or stop() was seen
};

struct BiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

}  // namespace velm::net
