// The sending side of a connection: the write loop that turns queued datagrams, stream data
// and ngtcp2's own frames into packets, and the datagram queues.
#include <algorithm>
#include <array>

#include <asio/post.hpp>

#include "connection_core.hpp"
#include "endpoint_core.hpp"

namespace velm::net {

namespace {

// Room for everything but the payload in a short-header packet carrying one DATAGRAM frame:
// first byte, the longest connection ID, the longest packet number, the AEAD tag, and the
// frame's type and two-byte length.
constexpr size_t kDatagramOverhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16 + 3;

// Burst cap per flush, so one connection cannot hold the strand for long.
constexpr size_t kMaxPacketsPerFlush = 64;

// Stream data handed to ngtcp2 in one write call.
constexpr size_t kMaxStreamVecs = 16;

}  // namespace

void ConnectionCore::post_flush() {
  if (flush_posted_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

void ConnectionCore::flush() {
  if (life_ != Life::Open) return;
  if (paused_) {
    arm_timer();  // the handshake time limit still runs
    return;
  }
  if (held_packet_) return;  // resumed once the socket is writable
  const ngtcp2_tstamp now = quic_now();
  const size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const size_t burst =
      std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn_) / path_max, 1, kMaxPacketsPerFlush);
  tx_buffer_.resize(max_udp);
  size_t packets = 0;
  bool hold_datagrams = false;  // the window is closed to them for the rest of this flush
  for (;;) {
    if (packets >= burst) {
      post_flush();
      break;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    ngtcp2_ssize n = 0;
    // Datagrams first: they carry media, whose value decays in milliseconds.
    std::optional<std::vector<uint8_t>> datagram;
    if (handshake_completed_ && !hold_datagrams) {
      std::lock_guard lock(mutex_);
      if (!datagram_tx_.empty()) {
        datagram = std::move(datagram_tx_.front());
        datagram_tx_.pop_front();
        datagram_tx_bytes_ -= datagram->size();
      }
    }
    std::shared_ptr<StreamCore> stream;
    if (!datagram) {
      for (auto& [id, s] : streams_) {
        if (s->has_unsent() && !s->data_blocked) {
          stream = s;
          break;
        }
      }
    }
    if (datagram && !window_takes_datagram(datagram->size())) {
      // Packets of DATAGRAM frames alone (and keep-alive PINGs) arm no probe timeout in
      // ngtcp2 0.12. Were the window filled with them and the acknowledgements of the last
      // lost, nothing would ever settle them and the window would stay shut for good. So they
      // stay within the share of the window a loss leaves, and a window shut to datagrams for
      // a probe timeout gets a PING (which always fits): its acknowledgement settles every
      // packet sent before it.
      {
        std::lock_guard lock(mutex_);
        datagram_tx_bytes_ += datagram->size();
        datagram_tx_.push_front(std::move(*datagram));
      }
      hold_datagrams = true;  // stream data, acknowledgements and ngtcp2's own frames still go
      const ngtcp2_duration pto = ngtcp2_conn_get_pto(conn_);
      if (!datagram_probe_at_) {
        datagram_probe_at_ = now + pto;
        continue;
      }
      if (now < *datagram_probe_at_) continue;
      n = write_ack_probe(ps, info, max_udp, now);
      if (n < 0) {
        fail(static_cast<int>(n));
        return;
      }
      // Backed off like a probe timeout while the peer does not answer; rescheduled even when
      // nothing could be written, so the timer never comes due again at once.
      datagram_probe_at_ = now + (pto << std::min<unsigned>(datagram_probes_, 6));
      if (n == 0) continue;
      ++datagram_probes_;
    } else if (datagram) {
      ngtcp2_vec vec{datagram->data(), datagram->size()};
      int accepted = 0;
      // destlen is the settings maximum, not the path's, so PMTUD probes fit.
      n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &info, tx_buffer_.data(), max_udp, &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &vec, 1, now);
      if (n == NGTCP2_ERR_INVALID_ARGUMENT) continue;  // above the peer's frame limit: dropped
      if (n < 0) {
        fail(static_cast<int>(n));
        return;
      }
      if (accepted) {
        datagram_probe_at_.reset();
        datagram_probes_ = 0;
      }
      if (!accepted) {
        std::lock_guard lock(mutex_);
        datagram_tx_bytes_ += datagram->size();
        datagram_tx_.push_front(std::move(*datagram));
      }
      if (n == 0) break;  // congestion or pacing limit; the timer resumes
    } else if (stream) {
      std::array<ngtcp2_vec, kMaxStreamVecs> vecs;
      size_t nvec = 0;
      uint64_t chunk_offset = stream->front_chunk_offset;
      for (auto& chunk : stream->send_chunks) {
        const uint64_t chunk_end = chunk_offset + chunk.size();
        if (chunk_end > stream->sent_offset) {
          const size_t skip = static_cast<size_t>(
              std::max<uint64_t>(stream->sent_offset, chunk_offset) - chunk_offset);
          vecs[nvec++] = ngtcp2_vec{chunk.data() + skip, chunk.size() - skip};
          if (nvec == vecs.size()) break;
        }
        chunk_offset = chunk_end;
      }
      const bool last = chunk_offset == stream->written_offset;
      const uint32_t flags = stream->fin_requested && last ? NGTCP2_WRITE_STREAM_FLAG_FIN
                                                           : NGTCP2_WRITE_STREAM_FLAG_NONE;
      ngtcp2_ssize accepted = -1;
      n = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, tx_buffer_.data(), max_udp, &accepted,
                                    flags, stream->id, vecs.data(), nvec, now);
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        stream->data_blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Not reset here, so the peer's STOP_SENDING made ngtcp2 reset it.
        if (!stream->write_closed_by_reset) stream->stopped_by_peer = true;
        stream->write_closed_by_reset = true;
        stream->send_ready.notify();
        continue;
      }
      if (n < 0) {
        fail(static_cast<int>(n));
        return;
      }
      if (accepted >= 0) {
        stream->sent_offset += static_cast<uint64_t>(accepted);
        if (flags == NGTCP2_WRITE_STREAM_FLAG_FIN &&
            stream->sent_offset == stream->written_offset) {
          stream->fin_sent = true;
        }
      }
      if (n == 0) break;
    } else {
      n = ngtcp2_conn_write_pkt(conn_, &ps.path, &info, tx_buffer_.data(), max_udp, now);
      if (n < 0) {
        fail(static_cast<int>(n));
        return;
      }
      if (n == 0) break;
    }
    ++packets;
    if (!send_packet(std::span(tx_buffer_.data(), static_cast<size_t>(n)), ps.path)) break;
  }
  // Fed to the pacer only after the handshake: during it the pacer works from the initial
  // RTT estimate and would hold the second flight back by tens of milliseconds.
  if (handshake_completed_) ngtcp2_conn_update_pkt_tx_time(conn_, now);
  update_datagram_limit();
  arm_timer();
}

bool ConnectionCore::window_takes_datagram(size_t payload) const {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  // Within the window the congestion controller leaves after one loss (CUBIC keeps 7/10),
  // so even then there is room for a PING.
  const uint64_t in_flight = stat.bytes_in_flight + payload + kDatagramOverhead;
  return in_flight * 10 < stat.cwnd * 7;
}

bool ConnectionCore::datagrams_waiting() const {
  std::lock_guard lock(mutex_);
  return !datagram_tx_.empty();
}

ngtcp2_ssize ConnectionCore::write_ack_probe(ngtcp2_path_storage& ps, ngtcp2_pkt_info& info,
                                             size_t max_udp, ngtcp2_tstamp now) {
  ngtcp2_conn_set_keep_alive_timeout(conn_, 1);
  const ngtcp2_ssize n =
      ngtcp2_conn_write_pkt(conn_, &ps.path, &info, tx_buffer_.data(), max_udp, now);
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, static_cast<ngtcp2_duration>(limits_.keep_alive.count()) * NGTCP2_MILLISECONDS);
  return n;
}

bool ConnectionCore::send_packet(std::span<const uint8_t> packet, const ngtcp2_path& path) {
  auto endpoint = this->endpoint();
  if (!endpoint) return true;  // lost with the endpoint, as any datagram may be
  const UdpEndpoint to = from_ngtcp2(path.remote);
  if (!endpoint->send(packet, to, shared_from_this())) {
    held_packet_.emplace(std::vector<uint8_t>(packet.begin(), packet.end()), to);
    return false;
  }
  tx_bytes_.fetch_add(packet.size(), std::memory_order_relaxed);
  tx_datagrams_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool ConnectionCore::retry_held_packet() {
  if (!held_packet_) return true;
  auto endpoint = this->endpoint();
  if (!endpoint) return true;
  auto [bytes, to] = std::move(*held_packet_);
  held_packet_.reset();
  if (!endpoint->send(bytes, to, shared_from_this())) {
    held_packet_.emplace(std::move(bytes), to);
    return false;
  }
  tx_bytes_.fetch_add(bytes.size(), std::memory_order_relaxed);
  tx_datagrams_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// ---- datagrams -------------------------------------------------------------------------

void ConnectionCore::update_datagram_limit() {
  std::optional<size_t> limit;
  if (handshake_completed_ && life_ == Life::Open) {
    const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_);
    if (params && params->max_datagram_frame_size > 3) {
      const size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
      if (path_max > kDatagramOverhead) {
        limit =
            std::min<uint64_t>(path_max - kDatagramOverhead, params->max_datagram_frame_size - 3);
      }
    }
  }
  std::lock_guard lock(mutex_);
  if (!close_reason_) max_datagram_size_ = limit;
}

std::optional<size_t> ConnectionCore::max_datagram_size() const {
  std::lock_guard lock(mutex_);
  return max_datagram_size_;
}

velm::expected<void, SendDatagramError> ConnectionCore::send_datagram(
    std::span<const uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    if (close_reason_) return velm::unexpected(SendDatagramError::ConnectionLost);
    if (!max_datagram_size_) return velm::unexpected(SendDatagramError::UnsupportedByPeer);
    if (bytes.size() > *max_datagram_size_) return velm::unexpected(SendDatagramError::TooLarge);
    datagram_tx_.emplace_back(bytes.begin(), bytes.end());
    datagram_tx_bytes_ += bytes.size();
    while (datagram_tx_bytes_ > limits_.datagram_send_buffer && datagram_tx_.size() > 1) {
      datagram_tx_bytes_ -= datagram_tx_.front().size();
      datagram_tx_.pop_front();
    }
  }
  post_flush();
  return {};
}

int ConnectionCore::on_recv_datagram(std::span<const uint8_t> data) {
  // A reader that falls behind loses the newest datagrams once its buffer is full.
  if (datagram_rx_bytes_.load(std::memory_order_relaxed) + data.size() >
      limits_.datagram_receive_buffer) {
    return 0;
  }
  if (datagram_sender_ && datagram_sender_->send(std::vector<uint8_t>(data.begin(), data.end()))) {
    datagram_rx_bytes_.fetch_add(data.size(), std::memory_order_relaxed);
  }
  return 0;
}

asio::awaitable<velm::expected<std::vector<uint8_t>, ConnectionError>>
ConnectionCore::read_datagram() {
  auto datagram = co_await datagram_rx_->receive();
  if (!datagram) co_return velm::unexpected(lost_error());
  datagram_rx_bytes_.fetch_sub(datagram->size(), std::memory_order_relaxed);
  co_return std::move(*datagram);
}

}  // namespace velm::net
