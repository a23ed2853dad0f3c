#include "velm/net/framing/framing.hpp"

#include <algorithm>
#include <cstring>

#include "velm/net/async/detail/notifier.hpp"

namespace velm::net {

namespace {

// A frame announced by its prefix is made room for in one step up to this size; a larger
// limit (never used by the protocol) grows the buffer read by read instead, so a peer's
// prefix alone cannot make the reader allocate gigabytes.
constexpr uint64_t kMaxWholeFrameReserve = uint64_t{64} << 20;

FramedError framing(proto::FrameError error) {
  return FramedError(FramedError::Framing{std::move(error)});
}

}  // namespace

std::string FramedError::message() const {
  if (const auto* f = get_if<Framing>()) return f->error.message();
  if (const auto* io = get_if<Io>()) return "stream I/O: " + io->error.message();
  return "stream ended inside a frame";
}

FramedReader::FramedReader(std::unique_ptr<ByteReader> stream, uint64_t max_frame_len)
    : stream_(std::move(stream)), storage_(kFrameBufferStep), max_frame_len_(max_frame_len) {}

void FramedReader::make_room(size_t room) {
  if (storage_.size() - end_ >= room) return;
  if (begin_ > 0) {
    std::memmove(storage_.data(), storage_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (storage_.size() - end_ >= room) return;
  }
  storage_.resize(end_ + room);
}

asio::awaitable<velm::expected<std::optional<std::span<const uint8_t>>, FramedError>>
FramedReader::read_frame() {
  using Result = std::optional<std::span<const uint8_t>>;
  for (;;) {
    const std::span<const uint8_t> pending(storage_.data() + begin_, end_ - begin_);
    auto slice = proto::split_frame(pending, max_frame_len_);
    if (!slice) co_return velm::unexpected(framing(std::move(slice.error())));
    if (*slice) {
      // A caller cancelled after the bytes arrived leaves the frame here for its next read.
      co_await detail::throw_if_cancelled();
      begin_ += (*slice)->frame_size;
      const auto body = (*slice)->body;
      if (begin_ == end_) begin_ = end_ = 0;  // the body stays readable until the next call
      co_return Result(body);
    }

    // Need more data. Once the prefix is known, make room for the whole frame at once.
    auto prefix = proto::decode_frame_prefix(pending);
    if (prefix && *prefix) {
      const uint64_t frame = (*prefix)->prefix_len + (*prefix)->body_len;
      if (frame <= kMaxWholeFrameReserve) make_room(static_cast<size_t>(frame) - pending.size());
    }
    if (storage_.size() - end_ < kFrameBufferStep) make_room(kFrameBufferStep);

    auto got =
        co_await stream_->read_some(std::span(storage_.data() + end_, storage_.size() - end_));
    if (!got) co_return velm::unexpected(FramedError(FramedError::Io{std::move(got.error())}));
    if (*got == 0) {
      if (begin_ == end_) co_return Result();
      co_return velm::unexpected(FramedError(FramedError::Truncated{}));
    }
    end_ += *got;
  }
}

FramedWriter::FramedWriter(std::unique_ptr<ByteWriter> stream, uint64_t max_frame_len)
    : max_frame_len_(max_frame_len), stream_(std::move(stream)) {
  buffer_.reserve(kFrameBufferStep);
}

asio::awaitable<velm::expected<void, FramedError>> FramedWriter::write_message(
    const google::protobuf::Message& message) {
  buffer_.clear();
  if (auto framed = proto::encode_frame(message, max_frame_len_, buffer_); !framed) {
    co_return velm::unexpected(framing(std::move(framed.error())));
  }
  co_return co_await write_buffer();
}

asio::awaitable<velm::expected<std::vector<uint8_t>, FramedError>>
FramedWriter::write_message_with_body(const google::protobuf::Message& message) {
  buffer_.clear();
  if (auto framed = proto::encode_frame(message, max_frame_len_, buffer_); !framed) {
    co_return velm::unexpected(framing(std::move(framed.error())));
  }
  auto prefix = proto::decode_frame_prefix(buffer_);
  const size_t prefix_len = prefix && *prefix ? (*prefix)->prefix_len : 0;
  std::vector<uint8_t> body(buffer_.begin() + static_cast<ptrdiff_t>(prefix_len), buffer_.end());
  if (auto written = co_await write_buffer(); !written) {
    co_return velm::unexpected(std::move(written.error()));
  }
  co_return body;
}

asio::awaitable<velm::expected<void, FramedError>> FramedWriter::write_buffer() {
  std::span<const uint8_t> rest(buffer_);
  while (!rest.empty()) {
    auto written = co_await stream_->write_some(rest);
    if (!written)
      co_return velm::unexpected(FramedError(FramedError::Io{std::move(written.error())}));
    if (*written == 0)
      co_return velm::unexpected(FramedError(FramedError::Io{StreamError::write_zero()}));
    rest = rest.subspan(std::min(*written, rest.size()));
  }
  co_return velm::expected<void, FramedError>();
}

velm::expected<void, FramedError> FramedWriter::finish() {
  if (auto done = stream_->finish(); !done) {
    return velm::unexpected(FramedError(FramedError::Io{std::move(done.error())}));
  }
  return {};
}

}  // namespace velm::net
