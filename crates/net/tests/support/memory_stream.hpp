// In-memory byte pipe for framing tests: the test feeds bytes (or a writer does) and a
// reader takes them in chunks of at most `max_chunk` bytes per read. With a capacity, a writer
// waits while that many bytes lie unread, as a flow-controlled stream does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <asio/any_io_executor.hpp>

#include "velm/net/async/detail/notifier.hpp"
#include "velm/net/framing/byte_stream.hpp"

namespace velm::net::testing {

struct PipeState {
  explicit PipeState(const asio::any_io_executor& executor) : notifier(executor), space(executor) {}

  std::mutex mutex;
  std::deque<uint8_t> bytes;           // guarded by mutex
  bool finished = false;               // guarded by mutex
  std::optional<StreamError> failure;  // guarded by mutex; reported by the next read or write
  size_t max_chunk = SIZE_MAX;         // guarded by mutex; largest read or write
  size_t capacity = SIZE_MAX;          // guarded by mutex; most bytes unread before writes wait
  size_t reads = 0;                    // guarded by mutex; completed read_some calls
  detail::Notifier notifier;           // for the reader: bytes, end or failure
  detail::Notifier space;              // for the writer: room or failure
};

// One direction of a stream. The reader and writer halves share it.
class MemoryPipe {
 public:
  explicit MemoryPipe(const asio::any_io_executor& executor)
      : state_(std::make_shared<PipeState>(executor)) {}

  void push(std::span<const uint8_t> bytes);
  void finish();
  void fail(StreamError error);
  void set_max_chunk(size_t n);
  void set_capacity(size_t n);
  size_t reads() const;

  std::unique_ptr<ByteReader> reader() const;
  std::unique_ptr<ByteWriter> writer() const;
  // Everything written and not yet read.
  std::vector<uint8_t> contents() const;

 private:
  std::shared_ptr<PipeState> state_;
};

}  // namespace velm::net::testing
