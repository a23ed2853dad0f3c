// The endpoint's side of one QUIC connection: the ngtcp2 connection, its GnuTLS session,
// timer, streams and datagram queues. Everything marked "strand" runs on the endpoint's
// strand only; the rest is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "tls_hooks.hpp"
#include "velm/net/async/channel.hpp"
#include "velm/net/async/detail/notifier.hpp"
#include "velm/net/async/watch.hpp"
#include "velm/net/quic/quic_connection.hpp"
#include "velm/net/quic/quic_endpoint.hpp"

namespace velm::net {

class EndpointCore;

// Time limits and windows of one connection: its QUIC configuration's transport settings
// with the endpoint's limits.
struct ConnectionLimits {
  std::chrono::milliseconds keep_alive{0};  // zero: no keep-alive
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds handshake_timeout{10'000};
  uint64_t max_bidi_streams = 100;
  uint64_t max_uni_streams = 100;  // accepted and discarded: the endpoint offers none
  uint64_t stream_receive_window = 1'250'000;
  uint64_t connection_receive_window = 12'500'000;
  size_t stream_send_buffer = 2 << 20;
  bool datagrams = true;
  size_t datagram_receive_buffer = 8 << 20;
  size_t datagram_send_buffer = 8 << 20;

  static ConnectionLimits from(const QuicTransportConfig& transport,
                               const EndpointLimits& endpoint);
};

// One stream's buffers. Touched on the strand only.
struct StreamCore {
  StreamCore(int64_t stream_id, const asio::any_io_executor& executor)
      : id(stream_id), recv_ready(executor), send_ready(executor) {}

  const int64_t id;

  // Receive side: bytes delivered by ngtcp2 and not yet read.
  std::deque<std::vector<uint8_t>> recv_chunks;
  size_t recv_front_offset = 0;  // bytes of recv_chunks.front() already read
  bool fin_received = false;
  std::optional<uint64_t> reset_code;  // the peer reset its sending side
  bool read_stopped = false;           // STOP_SENDING sent, or the end was read
  detail::Notifier recv_ready;

  // Send side, in absolute stream offsets. ngtcp2 refers to the bytes of send_chunks until
  // they are acknowledged, so a chunk is released only once wholly acknowledged.
  std::deque<std::vector<uint8_t>> send_chunks;
  uint64_t front_chunk_offset = 0;  // offset of send_chunks.front()[0]
  uint64_t acked_offset = 0;
  uint64_t sent_offset = 0;  // bytes handed to ngtcp2
  uint64_t written_offset = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool write_closed = false;          // finished or reset here
  bool stopped_by_peer = false;       // the peer asked us to stop sending
  std::optional<uint64_t> stop_code;  // its code, when the transport reports it
  bool data_blocked = false;          // waiting for the peer's MAX_STREAM_DATA
  detail::Notifier send_ready;

  bool has_unsent() const {
    return !write_closed_by_reset && !stopped_by_peer &&
           (sent_offset < written_offset || (fin_requested && !fin_sent));
  }
  bool write_closed_by_reset = false;
};

// Owned by the endpoint (from set-up until its removal, or until the endpoint stops) and by
// every handle. It refers to the endpoint without owning it: the endpoint owns its
// connections, so an owning pointer back would be a cycle that only a stop on the strand
// breaks, and a context torn down before that stop runs would leak both.
class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  enum class Phase { Handshaking, Established, Closed };

  // `endpoint` must be alive; the connection keeps only a weak reference to it.
  ConnectionCore(const std::shared_ptr<EndpointCore>& endpoint, bool server,
                 std::shared_ptr<const TlsSessionConfig> tls, ConnectionLimits limits,
                 UdpEndpoint local, UdpEndpoint remote);
  ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // ---- set-up (strand) -------------------------------------------------------------------
  velm::expected<void, std::string> init_client(std::string_view server_name);
  velm::expected<void, std::string> init_server(const ngtcp2_pkt_hd& header);

  // ---- endpoint events (strand) ------------------------------------------------------------
  void receive(std::span<const uint8_t> packet, const UdpEndpoint& from);
  // Writes what ngtcp2 has to send, up to one burst, and re-arms the timer.
  void flush();
  // Application close with a code and reason (also refusal and endpoint close).
  void close_with(uint64_t code, std::string_view reason, bool transport_error);
  // Lets a paused incoming connection answer its peer.
  void accept_incoming();
  // Ends a connection whose set-up failed, before it sent anything.
  void fail_setup(std::string detail);
  // Ends at once without sending anything (endpoint dropped).
  void abandon();
  // Retries the datagram the socket could not take; false while it still would block.
  bool retry_held_packet();

  // ---- any thread ------------------------------------------------------------------------
  // The peer's current address (it changes when the peer migrates).
  UdpEndpoint remote() const;
  WatchReceiver<Phase> phase() const { return phase_tx_.subscribe(); }
  std::optional<ConnectionError> close_reason() const;
  // Posts a close to the strand (handles' close and last-handle drop).
  void post_close(uint64_t code, std::string reason);
  // Posts a flush to the strand unless one is pending.
  void post_flush();

  velm::expected<void, SendDatagramError> send_datagram(std::span<const uint8_t> bytes);
  asio::awaitable<velm::expected<std::vector<uint8_t>, ConnectionError>> read_datagram();
  std::optional<size_t> max_datagram_size() const;

  std::vector<std::vector<uint8_t>> peer_certificates() const;
  std::string alpn() const;
  // Strand: the TLS session is the strand's.
  asio::awaitable<velm::expected<Key32, QuicSetupError>> export_tls_binding(
      std::string label) const;
  std::chrono::microseconds rtt() const {
    return std::chrono::microseconds(rtt_us_.load(std::memory_order_relaxed));
  }
  ConnectionStats stats() const;

  // ---- streams (strand; the stream handles reach them through co_spawn) -------------------
  asio::awaitable<velm::expected<BiStream, ConnectionError>> open_bi();
  asio::awaitable<velm::expected<BiStream, ConnectionError>> accept_bi();
  asio::awaitable<velm::expected<size_t, StreamError>> stream_read(std::shared_ptr<StreamCore> s,
                                                                   std::span<uint8_t> into);
  asio::awaitable<velm::expected<size_t, StreamError>> stream_write(std::shared_ptr<StreamCore> s,
                                                                    std::span<const uint8_t> bytes);
  velm::expected<void, StreamError> stream_finish(const std::shared_ptr<StreamCore>& s);
  void stream_reset(const std::shared_ptr<StreamCore>& s, uint64_t code);
  void stream_stop(const std::shared_ptr<StreamCore>& s, uint64_t code);
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  // ---- ngtcp2 and GnuTLS callbacks (strand, inside ngtcp2 calls) --------------------------
  ngtcp2_conn* conn() const { return conn_; }
  int on_handshake_completed();
  int on_handshake_confirmed();
  int on_recv_stream_data(uint32_t flags, int64_t id, std::span<const uint8_t> data);
  int on_acked_stream_data(int64_t id, uint64_t offset, uint64_t length);
  int on_stream_open(int64_t id);
  int on_stream_close(uint32_t flags, int64_t id, uint64_t code);
  int on_stream_reset(int64_t id, uint64_t code);
  int on_extend_max_stream_data(int64_t id);
  int on_extend_max_local_streams();
  int on_recv_datagram(std::span<const uint8_t> data);
  int on_new_connection_id(ngtcp2_cid* cid, uint8_t* token, size_t cidlen);
  int on_remove_connection_id(const ngtcp2_cid* cid);
  int on_stateless_reset();
  bool verify_peer(gnutls_session_t session);

 private:
  enum class Life { Open, Closing, Draining, Gone };

  void arm_timer();
  void on_timer();
  // Ends the connection after an ngtcp2 error code from read, write or expiry.
  void fail(int liberr);
  // Sends a CONNECTION_CLOSE (when possible) and enters the closing period.
  void send_close(const ngtcp2_connection_close_error& ccerr);
  // Records why the connection ended and wakes every waiter; the first reason wins.
  void finish(ConnectionError reason, Life next);
  void schedule_removal();
  // Takes this connection's routes and its place out of the endpoint (when it still exists).
  void leave_endpoint();
  bool send_packet(std::span<const uint8_t> packet, const ngtcp2_path& path);
  // Whether a packet with this datagram keeps the bytes in flight within the window left
  // after a loss, so that a PING still fits.
  bool window_takes_datagram(size_t payload) const;
  bool datagrams_waiting() const;
  // Writes a packet with a PING (and whatever else is due) through ngtcp2's keep-alive; 0
  // when the window takes nothing.
  ngtcp2_ssize write_ack_probe(ngtcp2_path_storage& ps, ngtcp2_pkt_info& info, size_t max_udp,
                               ngtcp2_tstamp now);
  bool write_datagrams(ngtcp2_tstamp now, size_t& packets);
  bool write_streams(ngtcp2_tstamp now, size_t& packets);
  std::shared_ptr<StreamCore> stream(int64_t id) const;
  std::shared_ptr<StreamCore> add_stream(int64_t id);
  void update_datagram_limit();
  BiStream make_bi(const std::shared_ptr<StreamCore>& s);
  ngtcp2_settings make_settings() const;
  ngtcp2_transport_params make_params() const;
  // False when the endpoint is gone.
  [[nodiscard]] bool register_cid(const ngtcp2_cid& cid);
  ConnectionError lost_error() const;

  // Null once the endpoint is gone; by then it has abandoned this connection (or its context
  // is being torn down), so a caller that finds it null sends nothing and routes nothing.
  std::shared_ptr<EndpointCore> endpoint() const { return endpoint_.lock(); }

  const std::weak_ptr<EndpointCore> endpoint_;
  // Copies of what the connection needs from its endpoint for as long as it lives.
  const asio::strand<asio::any_io_executor> strand_;
  const size_t max_udp_payload_size_;
  const bool server_;
  const std::shared_ptr<const TlsSessionConfig> tls_config_;
  const ConnectionLimits limits_;
  UdpEndpoint local_;
  UdpEndpoint remote_;
  ngtcp2_sockaddr_union local_addr_{};
  ngtcp2_sockaddr_union remote_addr_{};
  ngtcp2_path path_{};

  // Strand only.
  ngtcp2_conn* conn_ = nullptr;
  GnutlsSession tls_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  asio::steady_timer timer_;
  Life life_ = Life::Open;
  bool paused_ = false;  // incoming, not yet accepted: nothing is sent
  bool handshake_completed_ = false;
  // When a window shut to the queued datagrams gets its next PING (see flush), and how many
  // were sent since a datagram last went.
  std::optional<ngtcp2_tstamp> datagram_probe_at_;
  unsigned datagram_probes_ = 0;
  std::vector<uint8_t> tx_buffer_;
  std::vector<uint8_t> close_packet_;  // resent while closing
  ngtcp2_path_storage close_path_{};
  std::optional<std::pair<std::vector<uint8_t>, UdpEndpoint>> held_packet_;
  std::vector<std::string> cids_;  // routing keys registered with the endpoint
  std::map<int64_t, std::shared_ptr<StreamCore>> streams_;
  std::optional<UnboundedSender<std::shared_ptr<StreamCore>>> incoming_tx_;
  std::optional<UnboundedSender<std::vector<uint8_t>>> datagram_sender_;
  uint64_t packets_while_closing_ = 0;
  bool reset_received_ = false;
  detail::Notifier streams_available_;

  // Any thread.
  std::atomic<bool> flush_posted_{false};
  WatchSender<Phase> phase_tx_;
  // Set in the constructor, then used from any thread: accept_bi and read_datagram, each by
  // one task at a time.
  std::optional<UnboundedReceiver<std::shared_ptr<StreamCore>>> incoming_rx_;
  std::optional<UnboundedReceiver<std::vector<uint8_t>>> datagram_rx_;
  std::atomic<int64_t> rtt_us_{0};
  std::atomic<uint64_t> tx_bytes_{0}, rx_bytes_{0}, tx_datagrams_{0}, rx_datagrams_{0};
  std::atomic<size_t> datagram_rx_bytes_{0};

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::optional<ConnectionError> close_reason_;
  std::optional<size_t> max_datagram_size_;
  std::deque<std::vector<uint8_t>> datagram_tx_;
  size_t datagram_tx_bytes_ = 0;
  std::vector<std::vector<uint8_t>> peer_certificates_;
  std::string alpn_;
  UdpEndpoint current_remote_;
};

}  // namespace velm::net
