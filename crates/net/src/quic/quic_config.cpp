#include "velm/net/quic/quic_config.hpp"

#include <algorithm>

#include <gnutls/crypto.h>

namespace velm::net {

namespace {

// 2^62: the first value a QUIC variable-length integer cannot carry.
constexpr std::uint64_t kVarintLimit = std::uint64_t{1} << 62;

bool cipher_available(gnutls_cipher_algorithm_t cipher) {
  for (const gnutls_cipher_algorithm_t* c = gnutls_cipher_list(); *c != GNUTLS_CIPHER_UNKNOWN;
       ++c) {
    if (*c == cipher) return true;
  }
  return false;
}

}  // namespace

velm::expected<InitialSuite, CryptoError> quic_initial_suite() {
  const InitialSuite suite{"TLS_AES_128_GCM_SHA256", GNUTLS_CIPHER_AES_128_GCM, GNUTLS_DIG_SHA256,
                           GNUTLS_CIPHER_AES_128_CBC};
  if (!cipher_available(suite.aead) || !cipher_available(suite.header_protection) ||
      gnutls_hash_get_len(suite.hash) != 32) {
    return velm::unexpected(CryptoError(CryptoError::Malformed{"QUIC initial cipher suite"}));
  }
  return suite;
}

velm::expected<QuicTransportConfig, QuicSetupError> quic_transport_config(
    std::chrono::milliseconds keep_alive, std::chrono::milliseconds idle_timeout) {
  if (idle_timeout.count() < 0 ||
      static_cast<std::uint64_t>(idle_timeout.count()) >= kVarintLimit || keep_alive.count() < 0) {
    return velm::unexpected(QuicSetupError(QuicSetupError::Quic{"idle timeout out of range"}));
  }
  QuicTransportConfig config;
  config.max_idle_timeout_ms = static_cast<std::uint64_t>(idle_timeout.count());
  config.keep_alive_interval = keep_alive;
  return config;
}

namespace {

template <class Tls>
velm::expected<std::pair<InitialSuite, QuicTransportConfig>, QuicSetupError> quic_parts(
    const std::shared_ptr<const Tls>& tls, std::chrono::milliseconds keep_alive,
    std::chrono::milliseconds idle_timeout) {
  auto suite = quic_initial_suite();
  if (!suite) return velm::unexpected(QuicSetupError(QuicSetupError::Crypto{suite.error()}));
  if (!tls) return velm::unexpected(QuicSetupError(QuicSetupError::Quic{"no TLS configuration"}));
  auto transport = quic_transport_config(keep_alive, idle_timeout);
  if (!transport) return velm::unexpected(transport.error());
  return std::pair(*suite, *transport);
}

}  // namespace

velm::expected<QuicClientConfig, QuicSetupError> quic_client_config(
    std::shared_ptr<const ClientTlsConfig> tls, std::chrono::milliseconds keep_alive,
    std::chrono::milliseconds idle_timeout) {
  auto parts = quic_parts(tls, keep_alive, idle_timeout);
  if (!parts) return velm::unexpected(parts.error());
  return QuicClientConfig{std::move(tls), parts->first, parts->second};
}

velm::expected<QuicServerConfig, QuicSetupError> quic_server_config(
    std::shared_ptr<const ServerTlsConfig> tls, std::chrono::milliseconds keep_alive,
    std::chrono::milliseconds idle_timeout) {
  auto parts = quic_parts(tls, keep_alive, idle_timeout);
  if (!parts) return velm::unexpected(parts.error());
  return QuicServerConfig{std::move(tls), parts->first, parts->second};
}

EndpointConfig base_transport_config() {
  EndpointConfig config;
  config.supported_versions.push_back(1);
  for (std::uint32_t draft = 0xff00001d; draft <= 0xff000022; ++draft) {
    config.supported_versions.push_back(draft);
  }
  return config;
}

}  // namespace velm::net
