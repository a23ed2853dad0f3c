#include "tls_hooks.hpp"

#include <array>
#include <cstring>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "connection_core.hpp"

namespace velm::net {

namespace {

ngtcp2_crypto_conn_ref* conn_ref_of(gnutls_session_t session) {
  return static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
}

ngtcp2_conn* conn_of(gnutls_session_t session) {
  auto* ref = conn_ref_of(session);
  return ref->get_conn(ref);
}

int on_secret(gnutls_session_t session, gnutls_record_encryption_level_t gnutls_level,
              const void* rx_secret, const void* tx_secret, size_t secret_len) {
  ngtcp2_conn* conn = conn_of(session);
  const auto level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(gnutls_level);
  if (rx_secret && ngtcp2_crypto_derive_and_install_rx_key(conn, nullptr, nullptr, nullptr, level,
                                                           static_cast<const uint8_t*>(rx_secret),
                                                           secret_len) != 0) {
    return -1;
  }
  if (tx_secret && ngtcp2_crypto_derive_and_install_tx_key(conn, nullptr, nullptr, nullptr, level,
                                                           static_cast<const uint8_t*>(tx_secret),
                                                           secret_len) != 0) {
    return -1;
  }
  return 0;
}

int on_handshake_data(gnutls_session_t session, gnutls_record_encryption_level_t gnutls_level,
                      gnutls_handshake_description_t type, const void* data, size_t len) {
  if (type == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
  const auto level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(gnutls_level);
  return ngtcp2_conn_submit_crypto_data(conn_of(session), level, static_cast<const uint8_t*>(data),
                                        len) == 0
             ? 0
             : -1;
}

int on_alert(gnutls_session_t session, gnutls_record_encryption_level_t, gnutls_alert_level_t,
             gnutls_alert_description_t alert) {
  ngtcp2_conn_set_tls_alert(conn_of(session), static_cast<uint8_t>(alert));
  return 0;
}

int on_peer_transport_params(gnutls_session_t session, const unsigned char* data, size_t len) {
  ngtcp2_conn* conn = conn_of(session);
  if (int rv = ngtcp2_conn_decode_remote_transport_params(conn, data, len); rv != 0) {
    ngtcp2_conn_set_tls_error(conn, rv);
    return -1;
  }
  return 0;
}

int on_send_transport_params(gnutls_session_t session, gnutls_buffer_t extension) {
  std::array<uint8_t, 512> params;
  const auto n =
      ngtcp2_conn_encode_local_transport_params(conn_of(session), params.data(), params.size());
  if (n < 0) return -1;
  const size_t len =
      strip_transport_parameter(params.data(), static_cast<size_t>(n), kGreaseQuicBitParameter);
  return gnutls_buffer_append_data(extension, params.data(), len) == 0 ? 0 : -1;
}

int on_verify_peer(gnutls_session_t session) {
  auto* connection = static_cast<ConnectionCore*>(conn_ref_of(session)->user_data);
  return connection->verify_peer(session) ? 0 : -1;
}

std::string gnutls_failure(const char* call, int code) {
  return std::string(call) + ": " + gnutls_strerror(code) + " (" + std::to_string(code) + ")";
}

// QUIC variable-length integer (RFC 9000 16).
bool read_quic_varint(const uint8_t*& p, const uint8_t* end, uint64_t& value) {
  if (p >= end) return false;
  const size_t len = size_t{1} << (*p >> 6);
  if (static_cast<size_t>(end - p) < len) return false;
  value = *p++ & 0x3F;
  for (size_t i = 1; i < len; ++i) value = value << 8 | *p++;
  return true;
}

}  // namespace

size_t strip_transport_parameter(uint8_t* params, size_t len, uint64_t drop) {
  const uint8_t* p = params;
  const uint8_t* const end = params + len;
  uint8_t* out = params;
  while (p < end) {
    const uint8_t* const start = p;
    uint64_t id = 0;
    uint64_t value_len = 0;
    if (!read_quic_varint(p, end, id) || !read_quic_varint(p, end, value_len) ||
        static_cast<uint64_t>(end - p) < value_len) {
      return len;
    }
    p += value_len;
    if (id == drop) continue;
    std::memmove(out, start, static_cast<size_t>(p - start));
    out += p - start;
  }
  return static_cast<size_t>(out - params);
}

velm::expected<GnutlsSession, std::string> make_quic_tls_session(bool server,
                                                                 const TlsSessionConfig& config,
                                                                 ngtcp2_crypto_conn_ref* conn_ref,
                                                                 std::string_view server_name) {
  gnutls_session_t raw = nullptr;
  if (int rv =
          gnutls_init(&raw, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
      rv < 0) {
    return velm::unexpected(gnutls_failure("gnutls_init", rv));
  }
  GnutlsSession session(raw);
  gnutls_handshake_set_secret_function(raw, on_secret);
  gnutls_handshake_set_read_function(raw, on_handshake_data);
  gnutls_alert_set_read_function(raw, on_alert);
  if (int rv = gnutls_session_ext_register(
          raw, "QUIC Transport Parameters", NGTCP2_TLSEXT_QUIC_TRANSPORT_PARAMETERS_V1,
          GNUTLS_EXT_TLS, on_peer_transport_params, on_send_transport_params, nullptr, nullptr,
          nullptr, GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
      rv < 0) {
    return velm::unexpected(gnutls_failure("gnutls_session_ext_register", rv));
  }
  gnutls_session_set_ptr(raw, conn_ref);
  if (auto configured = config.configure(raw); !configured) {
    return velm::unexpected(std::move(configured.error()));
  }
  gnutls_session_set_verify_function(raw, on_verify_peer);
  if (!server && !server_name.empty()) {
    if (int rv =
            gnutls_server_name_set(raw, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
        rv < 0) {
      return velm::unexpected(gnutls_failure("gnutls_server_name_set", rv));
    }
  }
  return session;
}

}  // namespace velm::net
