// Framed message streams: every frame is an unsigned LEB128 body length followed by one
// Protocol Buffers message. The pure frame codec lives in velm/proto/frame_codec.hpp; this is
// the stream side, with a per-stream body limit that the stream's owner sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <google/protobuf/message.h>
#include <asio/awaitable.hpp>

#include "velm/base/error_variant.hpp"
#include "velm/base/expected.hpp"
#include "velm/net/framing/byte_stream.hpp"
#include "velm/proto/codec.hpp"
#include "velm/proto/frame_codec.hpp"

namespace velm::net {

// Error of a framed read or write; message() gives the display text.
// The cases of FramedError.
struct FramedErrorCases {
  struct Framing {
    proto::FrameError error;  // shown unchanged
    friend bool operator==(const Framing&, const Framing&) = default;
  };
  struct Io {
    StreamError error;  // "stream I/O: {}"
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Truncated {  // "stream ended inside a frame"
    friend bool operator==(const Truncated&, const Truncated&) = default;
  };
  using Case = std::variant<Framing, Io, Truncated>;
};

class FramedError : public velm::ErrorVariant<FramedErrorCases> {
 public:
  using ErrorVariant::ErrorVariant;
  std::string message() const;
};

// Initial capacity of both buffers, and the step by which a reader grows before a read.
inline constexpr size_t kFrameBufferStep = 8192;

// Receive half of a framed stream. All progress of a read lives in the reader's buffer: a read
// abandoned while it waits (a lost select branch, an aborted task) loses nothing, and the next
// read continues where it stopped. After TooLarge, MalformedLength, Truncated or Io every later
// read fails the same way; after a Decode error the bad frame is gone and reading goes on.
class FramedReader {
 public:
  FramedReader(std::unique_ptr<ByteReader> stream, uint64_t max_frame_len);

  uint64_t max_frame_len() const { return max_frame_len_; }
  // Takes effect at the next read; bytes already buffered stay.
  void set_max_frame_len(uint64_t max_frame_len) { max_frame_len_ = max_frame_len; }

  // The next frame's body, valid until the next call on this reader; nullopt when the peer
  // finished the stream on a frame boundary. A declared length above the limit fails as
  // soon as the prefix is complete, before any body byte is waited for.
  asio::awaitable<velm::expected<std::optional<std::span<const uint8_t>>, FramedError>>
  read_frame();

  // The next frame decoded as an M (strictly); nullopt at the end of the stream.
  template <proto::WireMessage M>
  asio::awaitable<velm::expected<std::optional<M>, FramedError>> read_message() {
    auto body = co_await read_frame();
    if (!body) co_return velm::unexpected(std::move(body.error()));
    if (!*body) co_return std::optional<M>();
    auto message = proto::decode<M>(**body);
    if (!message) {
      co_return velm::unexpected(FramedError(FramedError::Framing{proto::FrameError(
          proto::FrameError::Decode{std::move(message.error()), (*body)->size()})}));
    }
    co_return std::optional<M>(std::move(*message));
  }

  // Bytes received and not yet returned (tests and diagnostics).
  size_t buffered() const { return end_ - begin_; }

 private:
  // Makes at least `room` bytes free behind end_, moving unconsumed bytes to the front.
  void make_room(size_t room);

  std::unique_ptr<ByteReader> stream_;
  std::vector<uint8_t> storage_;  // size() is the capacity in use
  size_t begin_ = 0;              // first unconsumed byte
  size_t end_ = 0;                // one past the last received byte
  uint64_t max_frame_len_;
};

// Send half of a framed stream. A write must run to its end before the next starts: one
// abandoned halfway leaves a partial frame on the stream.
class FramedWriter {
 public:
  FramedWriter(std::unique_ptr<ByteWriter> stream, uint64_t max_frame_len);

  uint64_t max_frame_len() const { return max_frame_len_; }
  void set_max_frame_len(uint64_t max_frame_len) { max_frame_len_ = max_frame_len; }

  // Writes `message` as one frame. A body above the limit fails with Framing(TooLarge) and
  // writes nothing; the writer stays usable.
  asio::awaitable<velm::expected<void, FramedError>> write_message(
      const google::protobuf::Message& message);

  // As write_message, and hands back the encoded body that went into the frame.
  asio::awaitable<velm::expected<std::vector<uint8_t>, FramedError>> write_message_with_body(
      const google::protobuf::Message& message);

  // Ends the sending side after the frames already written; does not wait.
  velm::expected<void, FramedError> finish();

 private:
  asio::awaitable<velm::expected<void, FramedError>> write_buffer();

  std::vector<uint8_t> buffer_;
  uint64_t max_frame_len_;
  std::unique_ptr<ByteWriter> stream_;
};

}  // namespace velm::net
