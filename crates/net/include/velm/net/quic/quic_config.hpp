// QUIC settings as plain values: the initial suite, transport settings of a connection, the
// client and server configurations, and the endpoint-wide settings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <gnutls/gnutls.h>

#include "velm/base/expected.hpp"
#include "velm/net/crypto/crypto_error.hpp"
#include "velm/net/quic/quic_setup_error.hpp"
#include "velm/net/tls/tls_config.hpp"

namespace velm::net {

// QUIC version 1 protects Initial packets with AES-128-GCM keys whatever the handshake
// negotiates; handshake and application packets use TLS_CHACHA20_POLY1305_SHA256.
struct InitialSuite {
  std::string_view name;                        // "TLS_AES_128_GCM_SHA256"
  gnutls_cipher_algorithm_t aead;               // packet protection
  gnutls_digest_algorithm_t hash;               // HKDF of the initial secrets
  gnutls_cipher_algorithm_t header_protection;  // AES-128 block for the header mask
  bool operator==(const InitialSuite&) const = default;
};

// The initial suite; Malformed("QUIC initial cipher suite") when GnuTLS lacks one of its
// algorithms.
velm::expected<InitialSuite, CryptoError> quic_initial_suite();

// Transport settings of one connection.
struct QuicTransportConfig {
  std::uint64_t max_idle_timeout_ms = 0;             // below 2^62
  std::chrono::milliseconds keep_alive_interval{0};  // zero: no keep-alive
  bool datagrams_enabled = true;
  std::size_t datagram_receive_buffer = 8 * 1024 * 1024;
  std::size_t datagram_send_buffer = 8 * 1024 * 1024;
  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint64_t max_concurrent_uni_streams = 100;
  std::uint64_t stream_receive_window = 1'250'000;
  std::size_t initial_mtu = 1200;
  bool operator==(const QuicTransportConfig&) const = default;
};

// Settings for the given keep-alive interval and idle time-out. An idle time-out that is
// negative or whose whole milliseconds do not fit a QUIC varint (2^62 or more) gives
// Quic("idle timeout out of range"); so does a negative keep-alive interval.
velm::expected<QuicTransportConfig, QuicSetupError> quic_transport_config(
    std::chrono::milliseconds keep_alive, std::chrono::milliseconds idle_timeout);

// Keep-alive and idle time-out of the rendezvous connection and of peer sessions.
inline constexpr std::chrono::milliseconds kRendezvousKeepAlive{15'000};
inline constexpr std::chrono::milliseconds kRendezvousIdleTimeout{45'000};
inline constexpr std::chrono::milliseconds kSessionKeepAlive{2'000};
inline constexpr std::chrono::milliseconds kSessionIdleTimeout{15'000};

struct QuicClientConfig {
  std::shared_ptr<const ClientTlsConfig> tls;
  InitialSuite initial_suite;
  QuicTransportConfig transport;
};

struct QuicServerConfig {
  std::shared_ptr<const ServerTlsConfig> tls;
  InitialSuite initial_suite;
  QuicTransportConfig transport;
};

// A QUIC configuration from a TLS configuration. Errors: Crypto (no initial suite), Quic (a
// missing TLS configuration, or the transport settings above).
velm::expected<QuicClientConfig, QuicSetupError> quic_client_config(
    std::shared_ptr<const ClientTlsConfig> tls, std::chrono::milliseconds keep_alive,
    std::chrono::milliseconds idle_timeout);
velm::expected<QuicServerConfig, QuicSetupError> quic_server_config(
    std::shared_ptr<const ServerTlsConfig> tls, std::chrono::milliseconds keep_alive,
    std::chrono::milliseconds idle_timeout);

// Endpoint-wide settings.
struct EndpointConfig {
  // Peers are never allowed to clear the QUIC fixed bit (RFC 9287): every QUIC packet on the
  // shared socket keeps bit 0x40 of its first byte set, which datagram sorting relies on.
  bool allow_grease_quic_bit = false;
  std::size_t max_udp_payload_size = 1472;
  std::vector<std::uint32_t> supported_versions;  // 1, then the drafts 29 to 34
  bool operator==(const EndpointConfig&) const = default;
};

EndpointConfig base_transport_config();

}  // namespace velm::net
