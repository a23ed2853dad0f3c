// The two halves of an ordered byte stream (a QUIC stream's receive and send sides), as the
// framing layer sees them. Each half is used by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "velm/base/expected.hpp"

namespace velm::net {

// Why a stream read or write failed; message() gives the display text.
class StreamError {
 public:
  enum class Kind {
    Reset,           // the peer abandoned its sending side: "stream reset by peer: error {code}"
    Stopped,         // the peer stopped reading: "sending stopped by peer[: error {code}]"
    ConnectionLost,  // "connection lost: {detail}"
    Closed,          // this side already finished or reset the stream: "stream already closed"
    WriteZero,       // a write that took no bytes: "stream accepted no bytes"
  };

  static StreamError reset(uint64_t code) { return StreamError(Kind::Reset, code, {}); }
  // The code is absent when the transport does not report it (ngtcp2 0.12 answers a peer's
  // STOP_SENDING itself and tells the application only that the stream is shut).
  static StreamError stopped(std::optional<uint64_t> code) {
    return StreamError(Kind::Stopped, code.value_or(0), code ? "" : "no code");
  }
  static StreamError connection_lost(std::string detail) {
    return StreamError(Kind::ConnectionLost, 0, std::move(detail));
  }
  static StreamError closed() { return StreamError(Kind::Closed, 0, {}); }
  static StreamError write_zero() { return StreamError(Kind::WriteZero, 0, {}); }

  Kind kind() const { return kind_; }
  // The peer's application error code of Reset and Stopped; 0 otherwise.
  uint64_t code() const { return code_; }
  std::string message() const;

  friend bool operator==(const StreamError&, const StreamError&) = default;

 private:
  StreamError(Kind kind, uint64_t code, std::string detail)
      : kind_(kind), code_(code), detail_(std::move(detail)) {}

  Kind kind_;
  uint64_t code_;
  std::string detail_;
};

// Receive half. read_some waits for at least one byte and copies at most `into.size()` bytes;
// 0 means the peer finished the stream and every byte has been read. A cancelled read throws
// operation_aborted and takes no bytes from the stream.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual asio::awaitable<velm::expected<size_t, StreamError>> read_some(
      std::span<uint8_t> into) = 0;
};

// Send half. write_some waits for room and takes a prefix of `bytes` (at least one byte for a
// non-empty span); finish ends the sending side after the bytes already written and does not
// wait. Either fails with Closed once the stream was finished or reset here.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual asio::awaitable<velm::expected<size_t, StreamError>> write_some(
      std::span<const uint8_t> bytes) = 0;
  virtual velm::expected<void, StreamError> finish() = 0;
};

}  // namespace velm::net
