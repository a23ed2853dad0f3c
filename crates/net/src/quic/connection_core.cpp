#include "connection_core.hpp"

#include <algorithm>
#include <cstring>

#include <gnutls/gnutls.h>
#include <sodium.h>
#include <asio/post.hpp>

#include "endpoint_core.hpp"
#include "velm/net/tls/tls_config.hpp"

namespace velm::net {

namespace {

// Every ConnectionCore constructed and not yet destroyed; see live_quic_connections().
std::atomic<size_t> live_connections{0};

ConnectionCore* self_of(void* user_data) { return static_cast<ConnectionCore*>(user_data); }

void fill_random_bytes(uint8_t* data, size_t len, const ngtcp2_rand_ctx*) {
  randombytes_buf(data, len);
}

std::string cid_key(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = fill_random_bytes;
  cb.handshake_completed = [](ngtcp2_conn*, void* ud) {
    return self_of(ud)->on_handshake_completed();
  };
  cb.handshake_confirmed = [](ngtcp2_conn*, void* ud) {
    return self_of(ud)->on_handshake_confirmed();
  };
  cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                           size_t len, void* ud, void*) {
    return self_of(ud)->on_recv_stream_data(flags, id, std::span(data, len));
  };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len,
                                   void* ud, void*) {
    return self_of(ud)->on_acked_stream_data(id, offset, len);
  };
  cb.stream_open = [](ngtcp2_conn*, int64_t id, void* ud) {
    return self_of(ud)->on_stream_open(id);
  };
  cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
    return self_of(ud)->on_stream_close(flags, id, code);
  };
  cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
    return self_of(ud)->on_stream_reset(id, code);
  };
  cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    return self_of(ud)->on_extend_max_stream_data(id);
  };
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* ud) {
    return self_of(ud)->on_extend_max_local_streams();
  };
  cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
    return self_of(ud)->on_recv_datagram(std::span(data, len));
  };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                void* ud) {
    return self_of(ud)->on_new_connection_id(cid, token, cidlen);
  };
  cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    return self_of(ud)->on_remove_connection_id(cid);
  };
  cb.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    return self_of(ud)->on_stateless_reset();
  };
  return cb;
}

std::string tls_alert_text(uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name ? name : "alert " + std::to_string(alert);
}

}  // namespace

size_t live_quic_connections() { return live_connections.load(std::memory_order_relaxed); }

ConnectionLimits ConnectionLimits::from(const QuicTransportConfig& transport,
                                        const EndpointLimits& endpoint) {
  ConnectionLimits limits;
  limits.keep_alive = transport.keep_alive_interval;
  limits.idle_timeout = std::chrono::milliseconds(transport.max_idle_timeout_ms);
  limits.handshake_timeout = endpoint.handshake_timeout;
  limits.max_bidi_streams = transport.max_concurrent_bidi_streams;
  limits.max_uni_streams = transport.max_concurrent_uni_streams;
  limits.stream_receive_window = transport.stream_receive_window;
  limits.connection_receive_window = endpoint.connection_receive_window;
  limits.stream_send_buffer = endpoint.stream_send_buffer;
  limits.datagrams = transport.datagrams_enabled;
  limits.datagram_receive_buffer = transport.datagram_receive_buffer;
  limits.datagram_send_buffer = transport.datagram_send_buffer;
  return limits;
}

ConnectionCore::ConnectionCore(const std::shared_ptr<EndpointCore>& endpoint, bool server,
                               std::shared_ptr<const TlsSessionConfig> tls, ConnectionLimits limits,
                               UdpEndpoint local, UdpEndpoint remote)
    : endpoint_(endpoint),
      strand_(endpoint->strand),
      max_udp_payload_size_(endpoint->config.max_udp_payload_size),
      server_(server),
      tls_config_(std::move(tls)),
      limits_(limits),
      local_(local),
      remote_(remote),
      timer_(strand_),
      streams_available_(strand_),
      phase_tx_(make_watch<Phase>(strand_, Phase::Handshaking).first) {
  auto [streams_tx, streams_rx] = make_unbounded_channel<std::shared_ptr<StreamCore>>(strand_);
  incoming_tx_.emplace(std::move(streams_tx));
  incoming_rx_.emplace(std::move(streams_rx));
  auto [datagrams_tx, datagrams_rx] = make_unbounded_channel<std::vector<uint8_t>>(strand_);
  datagram_sender_.emplace(std::move(datagrams_tx));
  datagram_rx_.emplace(std::move(datagrams_rx));
  to_ngtcp2(local_, local_addr_, path_.local);
  to_ngtcp2(remote_, remote_addr_, path_.remote);
  current_remote_ = remote_;
  conn_ref_.user_data = this;
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnectionCore*>(ref->user_data)->conn();
  };
  live_connections.fetch_add(1, std::memory_order_relaxed);
}

ConnectionCore::~ConnectionCore() {
  live_connections.fetch_sub(1, std::memory_order_relaxed);
  // The TLS session refers to the connection through conn_ref_: end it first.
  tls_.reset();
  if (conn_) ngtcp2_conn_del(conn_);
}

ngtcp2_settings ConnectionCore::make_settings() const {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = quic_now();
  settings.max_tx_udp_payload_size = max_udp_payload_size_;
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(limits_.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  return settings;
}

ngtcp2_transport_params ConnectionCore::make_params() const {
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = limits_.max_bidi_streams;
  params.initial_max_streams_uni = limits_.max_uni_streams;
  params.initial_max_stream_data_bidi_local = limits_.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = limits_.stream_receive_window;
  params.initial_max_stream_data_uni = limits_.stream_receive_window;
  params.initial_max_data = limits_.connection_receive_window;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(limits_.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.max_datagram_frame_size = limits_.datagrams ? 65535 : 0;
  params.active_connection_id_limit = 4;
  params.grease_quic_bit = 0;  // ngtcp2 0.12 offers it anyway; tls_hooks cut it out
  return params;
}

bool ConnectionCore::register_cid(const ngtcp2_cid& cid) {
  auto endpoint = this->endpoint();
  if (!endpoint) return false;
  auto key = cid_key(cid.data, cid.datalen);
  endpoint->add_route(key, shared_from_this());
  cids_.push_back(std::move(key));
  return true;
}

velm::expected<void, std::string> ConnectionCore::init_client(std::string_view server_name) {
  ngtcp2_cid dcid{};
  ngtcp2_cid scid{};
  dcid.datalen = kConnectionIdLength;
  scid.datalen = kConnectionIdLength;
  randombytes_buf(dcid.data, dcid.datalen);
  randombytes_buf(scid.data, scid.datalen);
  const ngtcp2_callbacks callbacks = make_callbacks(false);
  const ngtcp2_settings settings = make_settings();
  const ngtcp2_transport_params params = make_params();
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &callbacks,
                                      &settings, &params, nullptr, this);
      rv != 0) {
    return velm::unexpected(std::string("ngtcp2_conn_client_new: ") + ngtcp2_strerror(rv));
  }
  auto session = make_quic_tls_session(false, *tls_config_, &conn_ref_, server_name);
  if (!session) return velm::unexpected(std::move(session.error()));
  tls_ = std::move(*session);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());
  if (limits_.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(limits_.keep_alive.count()) * NGTCP2_MILLISECONDS);
  }
  if (!register_cid(scid)) return velm::unexpected(std::string("endpoint stopped"));
  return {};
}

velm::expected<void, std::string> ConnectionCore::init_server(const ngtcp2_pkt_hd& header) {
  auto endpoint = this->endpoint();
  if (!endpoint) return velm::unexpected(std::string("endpoint stopped"));
  ngtcp2_cid scid{};
  scid.datalen = kConnectionIdLength;
  randombytes_buf(scid.data, scid.datalen);
  const ngtcp2_callbacks callbacks = make_callbacks(true);
  const ngtcp2_settings settings = make_settings();
  ngtcp2_transport_params params = make_params();
  params.original_dcid = header.dcid;
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                               endpoint->reset_secret.data(),
                                               endpoint->reset_secret.size(), &scid);
  if (int rv = ngtcp2_conn_server_new(&conn_, &header.scid, &scid, &path_, header.version,
                                      &callbacks, &settings, &params, nullptr, this);
      rv != 0) {
    return velm::unexpected(std::string("ngtcp2_conn_server_new: ") + ngtcp2_strerror(rv));
  }
  auto session = make_quic_tls_session(true, *tls_config_, &conn_ref_, {});
  if (!session) return velm::unexpected(std::move(session.error()));
  tls_ = std::move(*session);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());
  if (limits_.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(limits_.keep_alive.count()) * NGTCP2_MILLISECONDS);
  }
  paused_ = true;
  // The client's first destination ID routes its retransmitted Initials here.
  (void)register_cid(header.dcid);
  (void)register_cid(scid);
  return {};
}

void ConnectionCore::receive(std::span<const uint8_t> packet, const UdpEndpoint& from) {
  rx_bytes_.fetch_add(packet.size(), std::memory_order_relaxed);
  rx_datagrams_.fetch_add(1, std::memory_order_relaxed);
  if (life_ == Life::Closing) {
    // Answer with the close again, on every power of two of late packets.
    ++packets_while_closing_;
    if (!close_packet_.empty() && (packets_while_closing_ & (packets_while_closing_ - 1)) == 0) {
      send_packet(close_packet_, close_path_.path);
    }
    return;
  }
  if (life_ != Life::Open) return;
  ngtcp2_sockaddr_union from_addr;
  ngtcp2_path path{path_.local, {}, nullptr};
  to_ngtcp2(from, from_addr, path.remote);
  ngtcp2_pkt_info info{};
  if (int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, packet.data(), packet.size(), quic_now());
      rv != 0) {
    fail(rv);
    return;
  }
  const ngtcp2_path* current = ngtcp2_conn_get_path(conn_);
  if (current->remote.addrlen != path_.remote.addrlen ||
      std::memcmp(current->remote.addr, path_.remote.addr, current->remote.addrlen) != 0) {
    // The peer moved (the server side of a migration): remember where it is now.
    std::memcpy(&remote_addr_, current->remote.addr, current->remote.addrlen);
    path_.remote.addrlen = current->remote.addrlen;
    std::lock_guard lock(mutex_);
    current_remote_ = from_ngtcp2(current->remote);
  }
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  rtt_us_.store(static_cast<int64_t>(stat.smoothed_rtt / NGTCP2_MICROSECONDS),
                std::memory_order_relaxed);
}

void ConnectionCore::arm_timer() {
  if (life_ != Life::Open) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (datagram_probe_at_ && datagrams_waiting()) expiry = std::min(expiry, *datagram_probe_at_);
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  const ngtcp2_tstamp now = quic_now();
  timer_.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  timer_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

void ConnectionCore::on_timer() {
  if (life_ != Life::Open) return;
  if (int rv = ngtcp2_conn_handle_expiry(conn_, quic_now()); rv != 0) {
    fail(rv);
    return;
  }
  flush();
}

void ConnectionCore::fail(int liberr) {
  if (life_ != Life::Open) return;
  switch (liberr) {
    case NGTCP2_ERR_DRAINING: {
      if (reset_received_) {
        finish(ConnectionError(ConnectionError::Kind::Reset), Life::Draining);
        return;
      }
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      const auto kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                            ? ConnectionError::Kind::ApplicationClosed
                            : ConnectionError::Kind::TransportClosed;
      finish(ConnectionError(kind, ccerr.error_code, std::move(reason)), Life::Draining);
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      // Silent: the peer has given up on us as well, or never answered.
      finish(ConnectionError(ConnectionError::Kind::TimedOut), Life::Gone);
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      finish(ConnectionError(ConnectionError::Kind::VersionMismatch), Life::Gone);
      return;
    case NGTCP2_ERR_DROP_CONN:
      finish(ConnectionError(ConnectionError::Kind::TransportError, 0, ngtcp2_strerror(liberr)),
             Life::Gone);
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  std::string detail;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    detail = "TLS handshake failed: " + tls_alert_text(alert);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    detail = ngtcp2_strerror(liberr);
  }
  finish(ConnectionError(ConnectionError::Kind::TransportError, 0, std::move(detail)),
         Life::Closing);
  send_close(ccerr);
}

void ConnectionCore::close_with(uint64_t code, std::string_view reason, bool transport_error) {
  if (life_ != Life::Open) return;
  ngtcp2_connection_close_error ccerr;
  auto* text = reinterpret_cast<const uint8_t*>(reason.data());
  if (transport_error) {
    ngtcp2_connection_close_error_set_transport_error(&ccerr, code, text, reason.size());
  } else {
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, text, reason.size());
  }
  finish(ConnectionError(ConnectionError::Kind::LocallyClosed), Life::Closing);
  send_close(ccerr);
}

void ConnectionCore::send_close(const ngtcp2_connection_close_error& ccerr) {
  ngtcp2_path_storage_zero(&close_path_);
  ngtcp2_pkt_info info{};
  close_packet_.resize(ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  const auto n =
      ngtcp2_conn_write_connection_close(conn_, &close_path_.path, &info, close_packet_.data(),
                                         close_packet_.size(), &ccerr, quic_now());
  if (n > 0) {
    close_packet_.resize(static_cast<size_t>(n));
    held_packet_.reset();
    send_packet(close_packet_, close_path_.path);
  } else {
    close_packet_.clear();
  }
  schedule_removal();
}

void ConnectionCore::finish(ConnectionError reason, Life next) {
  {
    std::lock_guard lock(mutex_);
    if (!close_reason_) close_reason_ = std::move(reason);
    max_datagram_size_.reset();
    datagram_tx_.clear();
    datagram_tx_bytes_ = 0;
  }
  life_ = next;
  timer_.cancel();
  incoming_tx_.reset();
  datagram_sender_.reset();
  for (auto& [id, s] : streams_) {
    s->recv_ready.notify();
    s->send_ready.notify();
  }
  streams_available_.notify();
  phase_tx_.send(Phase::Closed);
  if (next != Life::Closing) schedule_removal();
}

void ConnectionCore::schedule_removal() {
  // Closing and draining last three probe timeouts, so late packets still find the
  // connection (and, closing, get the close again) instead of a stateless reset.
  const auto delay = life_ == Life::Gone ? ngtcp2_duration{0} : 3 * ngtcp2_conn_get_pto(conn_);
  timer_.expires_after(std::chrono::nanoseconds(delay));
  timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (ec) return;
    self->life_ = Life::Gone;
    self->leave_endpoint();
  });
}

void ConnectionCore::fail_setup(std::string detail) {
  finish(ConnectionError(ConnectionError::Kind::TransportError, 0, std::move(detail)), Life::Gone);
}

void ConnectionCore::leave_endpoint() {
  auto endpoint = this->endpoint();
  if (endpoint) {
    for (const auto& cid : cids_) endpoint->remove_route(cid);
  }
  cids_.clear();
  if (endpoint) endpoint->remove_connection(shared_from_this());
}

void ConnectionCore::abandon() {
  if (life_ == Life::Open) {
    finish(ConnectionError(ConnectionError::Kind::LocallyClosed), Life::Gone);
  }
  life_ = Life::Gone;
  timer_.cancel();
  // The endpoint drops its own references as it abandons; these are only the keys.
  cids_.clear();
}

void ConnectionCore::accept_incoming() {
  if (!paused_) return;
  paused_ = false;
  flush();
}

void ConnectionCore::post_close(uint64_t code, std::string reason) {
  asio::post(strand_, [self = shared_from_this(), code, reason = std::move(reason)] {
    self->close_with(code, reason, false);
  });
}

UdpEndpoint ConnectionCore::remote() const {
  std::lock_guard lock(mutex_);
  return current_remote_;
}

std::optional<ConnectionError> ConnectionCore::close_reason() const {
  std::lock_guard lock(mutex_);
  return close_reason_;
}

ConnectionError ConnectionCore::lost_error() const {
  return close_reason().value_or(ConnectionError(ConnectionError::Kind::LocallyClosed));
}

ConnectionStats ConnectionCore::stats() const {
  return ConnectionStats{
      tx_bytes_.load(std::memory_order_relaxed), rx_bytes_.load(std::memory_order_relaxed),
      tx_datagrams_.load(std::memory_order_relaxed), rx_datagrams_.load(std::memory_order_relaxed)};
}

// ---- handshake and identity ------------------------------------------------------------

int ConnectionCore::on_handshake_completed() {
  handshake_completed_ = true;
  std::vector<std::vector<uint8_t>> certificates;
  unsigned count = 0;
  if (const gnutls_datum_t* peers = gnutls_certificate_get_peers(tls_.get(), &count)) {
    for (unsigned i = 0; i < count; ++i)
      certificates.emplace_back(peers[i].data, peers[i].data + peers[i].size);
  }
  gnutls_datum_t selected{};
  std::string alpn;
  if (gnutls_alpn_get_selected_protocol(tls_.get(), &selected) == 0) {
    alpn.assign(reinterpret_cast<const char*>(selected.data), selected.size);
  }
  {
    std::lock_guard lock(mutex_);
    peer_certificates_ = std::move(certificates);
    alpn_ = std::move(alpn);
  }
  update_datagram_limit();
  // A server's handshake completes only after the client's certificate passed.
  if (server_) phase_tx_.send(Phase::Established);
  return 0;
}

int ConnectionCore::on_handshake_confirmed() {
  // With client certificates a client completes before the server has checked its
  // certificate; only confirmation means the server took it.
  if (!server_) phase_tx_.send(Phase::Established);
  return 0;
}

bool ConnectionCore::verify_peer(gnutls_session_t session) {
  return tls_config_->verify_peer(session);
}

std::vector<std::vector<uint8_t>> ConnectionCore::peer_certificates() const {
  std::lock_guard lock(mutex_);
  return peer_certificates_;
}

std::string ConnectionCore::alpn() const {
  std::lock_guard lock(mutex_);
  return alpn_;
}

asio::awaitable<velm::expected<Key32, QuicSetupError>> ConnectionCore::export_tls_binding(
    std::string label) const {
  if (!tls_ || !handshake_completed_) {
    co_return velm::unexpected(QuicSetupError(QuicSetupError::Exporter{}));
  }
  co_return net::export_tls_binding(tls_.get(), label);
}

// ---- connection IDs --------------------------------------------------------------------

int ConnectionCore::on_new_connection_id(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
  auto endpoint = this->endpoint();
  if (!endpoint) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  randombytes_buf(cid->data, cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, endpoint->reset_secret.data(),
                                                   endpoint->reset_secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (!register_cid(*cid)) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int ConnectionCore::on_remove_connection_id(const ngtcp2_cid* cid) {
  const auto key = cid_key(cid->data, cid->datalen);
  if (auto endpoint = this->endpoint()) endpoint->remove_route(key);
  std::erase(cids_, key);
  return 0;
}

int ConnectionCore::on_stateless_reset() {
  reset_received_ = true;
  return 0;
}

}  // namespace velm::net
