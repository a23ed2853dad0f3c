// Streams of a connection: the strand side (buffers, credit, ngtcp2 stream callbacks) and the
// SendStream / RecvStream handles, which reach the strand through run_on_strand.
#include "velm/net/quic/quic_stream.hpp"

#include <algorithm>
#include <cstring>

#include <asio/post.hpp>

#include "connection_core.hpp"
#include "endpoint_core.hpp"
#include "velm/net/async/detail/run_on_strand.hpp"

namespace velm::net {

namespace {

// Small writes are joined into the last chunk while none of it has been sent, up to this.
constexpr size_t kCoalesceLimit = 64 << 10;

bool is_uni(int64_t id) { return (id & 0x2) != 0; }

}  // namespace

// ---- strand side -------------------------------------------------------------------------

std::shared_ptr<StreamCore> ConnectionCore::stream(int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<StreamCore> ConnectionCore::add_stream(int64_t id) {
  auto s = std::make_shared<StreamCore>(id, strand_);
  streams_.emplace(id, s);
  return s;
}

BiStream ConnectionCore::make_bi(const std::shared_ptr<StreamCore>& s) {
  return BiStream{std::make_unique<SendStream>(shared_from_this(), s),
                  std::make_unique<RecvStream>(shared_from_this(), s)};
}

asio::awaitable<velm::expected<BiStream, ConnectionError>> ConnectionCore::open_bi() {
  for (;;) {
    if (life_ != Life::Open) co_return velm::unexpected(lost_error());
    int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) co_return make_bi(add_stream(id));
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return velm::unexpected(
          ConnectionError(ConnectionError::Kind::TransportError, 0, ngtcp2_strerror(rv)));
    }
    co_await streams_available_.wait();
  }
}

asio::awaitable<velm::expected<BiStream, ConnectionError>> ConnectionCore::accept_bi() {
  auto s = co_await incoming_rx_->receive();
  if (!s) co_return velm::unexpected(lost_error());
  co_return make_bi(*s);
}

asio::awaitable<velm::expected<size_t, StreamError>> ConnectionCore::stream_read(
    std::shared_ptr<StreamCore> s, std::span<uint8_t> into) {
  for (;;) {
    // Checked before anything is taken, so a cancelled read leaves the bytes queued.
    co_await detail::throw_if_cancelled();
    if (!s->recv_chunks.empty() && !into.empty()) {
      size_t copied = 0;
      while (copied < into.size() && !s->recv_chunks.empty()) {
        auto& front = s->recv_chunks.front();
        const size_t n = std::min(into.size() - copied, front.size() - s->recv_front_offset);
        std::memcpy(into.data() + copied, front.data() + s->recv_front_offset, n);
        copied += n;
        s->recv_front_offset += n;
        if (s->recv_front_offset == front.size()) {
          s->recv_chunks.pop_front();
          s->recv_front_offset = 0;
        }
      }
      if (life_ == Life::Open) {
        // Credit goes back as the application consumes, so a slow reader slows the peer.
        ngtcp2_conn_extend_max_stream_offset(conn_, s->id, copied);
        ngtcp2_conn_extend_max_offset(conn_, copied);
        post_flush();
      }
      co_return copied;
    }
    if (s->reset_code) co_return velm::unexpected(StreamError::reset(*s->reset_code));
    if (s->fin_received && s->recv_chunks.empty()) {
      s->read_stopped = true;
      co_return size_t{0};
    }
    if (s->read_stopped) co_return velm::unexpected(StreamError::closed());
    if (life_ != Life::Open) {
      co_return velm::unexpected(StreamError::connection_lost(lost_error().message()));
    }
    co_await s->recv_ready.wait();
  }
}

asio::awaitable<velm::expected<size_t, StreamError>> ConnectionCore::stream_write(
    std::shared_ptr<StreamCore> s, std::span<const uint8_t> bytes) {
  for (;;) {
    co_await detail::throw_if_cancelled();
    if (s->stopped_by_peer) co_return velm::unexpected(StreamError::stopped(s->stop_code));
    if (s->write_closed) co_return velm::unexpected(StreamError::closed());
    if (life_ != Life::Open) {
      co_return velm::unexpected(StreamError::connection_lost(lost_error().message()));
    }
    if (bytes.empty()) co_return size_t{0};
    const uint64_t buffered = s->written_offset - s->acked_offset;
    if (buffered < limits_.stream_send_buffer) {
      const size_t n = static_cast<size_t>(
          std::min<uint64_t>(bytes.size(), limits_.stream_send_buffer - buffered));
      // ngtcp2 points into a chunk from its first send until it is acknowledged, so only a
      // chunk none of which has been sent may grow.
      const bool can_join = !s->send_chunks.empty() &&
                            s->written_offset - s->send_chunks.back().size() >= s->sent_offset &&
                            s->send_chunks.back().size() + n <= kCoalesceLimit;
      if (can_join) {
        s->send_chunks.back().insert(s->send_chunks.back().end(), bytes.begin(),
                                     bytes.begin() + static_cast<ptrdiff_t>(n));
      } else {
        s->send_chunks.emplace_back(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
      }
      s->written_offset += n;
      post_flush();
      co_return n;
    }
    co_await s->send_ready.wait();
  }
}

void ConnectionCore::stream_reset(const std::shared_ptr<StreamCore>& s, uint64_t code) {
  if (s->write_closed_by_reset) return;
  s->write_closed = true;
  s->write_closed_by_reset = true;
  if (life_ != Life::Open) return;
  ngtcp2_conn_shutdown_stream_write(conn_, s->id, code);
  flush();
}

void ConnectionCore::stream_stop(const std::shared_ptr<StreamCore>& s, uint64_t code) {
  if (s->read_stopped && s->fin_received) return;
  s->read_stopped = true;
  size_t dropped = 0;
  for (auto& chunk : s->recv_chunks) dropped += chunk.size();
  dropped -= s->recv_front_offset;
  s->recv_chunks.clear();
  s->recv_front_offset = 0;
  if (life_ != Life::Open) return;
  ngtcp2_conn_extend_max_offset(conn_, dropped);
  if (!s->fin_received) ngtcp2_conn_shutdown_stream_read(conn_, s->id, code);
  flush();
}

int ConnectionCore::on_stream_open(int64_t id) {
  if (is_uni(id)) return 0;  // discarded as it arrives
  auto s = add_stream(id);
  if (incoming_tx_) incoming_tx_->send(s);
  return 0;
}

int ConnectionCore::on_recv_stream_data(uint32_t flags, int64_t id, std::span<const uint8_t> data) {
  auto s = stream(id);
  if (!s || s->read_stopped) {
    // Nobody will read it: give the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, data.size());
    ngtcp2_conn_extend_max_offset(conn_, data.size());
    return 0;
  }
  if (!data.empty()) s->recv_chunks.emplace_back(data.begin(), data.end());
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  s->recv_ready.notify();
  return 0;
}

int ConnectionCore::on_acked_stream_data(int64_t id, uint64_t offset, uint64_t length) {
  auto s = stream(id);
  if (!s) return 0;
  s->acked_offset = std::max(s->acked_offset, offset + length);
  while (!s->send_chunks.empty() &&
         s->front_chunk_offset + s->send_chunks.front().size() <= s->acked_offset) {
    s->front_chunk_offset += s->send_chunks.front().size();
    s->send_chunks.pop_front();
  }
  s->send_ready.notify();
  return 0;
}

int ConnectionCore::on_stream_close(uint32_t flags, int64_t id, uint64_t code) {
  auto s = stream(id);
  if (!s) return 0;
  if (s->stopped_by_peer && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
    s->stop_code = code;
  }
  s->write_closed = true;
  if (!s->fin_received && !s->reset_code) s->read_stopped = true;
  s->recv_ready.notify();
  s->send_ready.notify();
  streams_.erase(id);
  const bool local = ngtcp2_conn_is_local_stream(conn_, id) != 0;
  if (!local && !is_uni(id)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  return 0;
}

int ConnectionCore::on_stream_reset(int64_t id, uint64_t code) {
  auto s = stream(id);
  if (!s) return 0;
  s->reset_code = code;
  size_t dropped = 0;
  for (auto& chunk : s->recv_chunks) dropped += chunk.size();
  dropped -= s->recv_front_offset;
  s->recv_chunks.clear();
  s->recv_front_offset = 0;
  ngtcp2_conn_extend_max_offset(conn_, dropped);
  s->recv_ready.notify();
  return 0;
}

int ConnectionCore::on_extend_max_stream_data(int64_t id) {
  if (auto s = stream(id)) s->data_blocked = false;
  return 0;
}

int ConnectionCore::on_extend_max_local_streams() {
  streams_available_.notify();
  return 0;
}

// ---- handles -----------------------------------------------------------------------------

SendStream::SendStream(std::shared_ptr<ConnectionCore> connection,
                       std::shared_ptr<StreamCore> stream)
    : connection_(std::move(connection)), stream_(std::move(stream)) {}

SendStream::~SendStream() {
  if (!done_) (void)finish();
}

int64_t SendStream::id() const { return stream_->id; }

asio::awaitable<velm::expected<size_t, StreamError>> SendStream::write_some(
    std::span<const uint8_t> bytes) {
  if (done_) co_return velm::unexpected(StreamError::closed());
  co_return co_await detail::run_on_strand(connection_->strand(),
                                           connection_->stream_write(stream_, bytes));
}

velm::expected<void, StreamError> SendStream::finish() {
  if (done_) return velm::unexpected(StreamError::closed());
  done_ = true;
  asio::post(connection_->strand(), [connection = connection_, stream = stream_] {
    if (stream->write_closed) return;
    stream->fin_requested = true;
    stream->write_closed = true;
    connection->flush();
  });
  return {};
}

void SendStream::reset(uint64_t code) {
  done_ = true;
  asio::post(connection_->strand(), [connection = connection_, stream = stream_, code] {
    connection->stream_reset(stream, code);
  });
}

RecvStream::RecvStream(std::shared_ptr<ConnectionCore> connection,
                       std::shared_ptr<StreamCore> stream)
    : connection_(std::move(connection)), stream_(std::move(stream)) {}

RecvStream::~RecvStream() {
  if (!ended_) stop(0);
}

int64_t RecvStream::id() const { return stream_->id; }

asio::awaitable<velm::expected<size_t, StreamError>> RecvStream::read_some(
    std::span<uint8_t> into) {
  auto got = co_await detail::run_on_strand(connection_->strand(),
                                            connection_->stream_read(stream_, into));
  if (!got || *got == 0) ended_ = true;
  co_return got;
}

void RecvStream::stop(uint64_t code) {
  ended_ = true;
  asio::post(connection_->strand(), [connection = connection_, stream = stream_, code] {
    connection->stream_stop(stream, code);
  });
}

}  // namespace velm::net
