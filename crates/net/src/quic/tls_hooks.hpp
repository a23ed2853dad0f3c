// GnuTLS sessions for QUIC: the four hooks that join a session to an ngtcp2 connection.
//
// ngtcp2_crypto_gnutls_configure_*_session would install them too, but ngtcp2 0.12 then
// always offers the grease_quic_bit transport parameter, and a peer that honours it clears
// bit 0x40 of most short-header packets, which the shared socket's datagram sorting relies
// on. These hooks are the same four, with that parameter cut out of the local transport
// parameters.
#pragma once

#include <string>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "velm/base/expected.hpp"
#include "velm/net/tls/gnutls_handles.hpp"
#include "velm/net/tls/tls_session.hpp"

namespace velm::net {

// A session for one QUIC connection: QUIC hooks, then `config` (priority, credentials, ALPN),
// then the peer check, which calls `config.verify_peer`. `conn_ref` (whose user_data is the
// connection) becomes the session pointer and must outlive the session. A client names
// `server_name` (SNI); a server passes an empty one.
velm::expected<GnutlsSession, std::string> make_quic_tls_session(bool server,
                                                                 const TlsSessionConfig& config,
                                                                 ngtcp2_crypto_conn_ref* conn_ref,
                                                                 std::string_view server_name);

// The RFC 9287 grease_quic_bit transport parameter, never offered.
inline constexpr uint64_t kGreaseQuicBitParameter = 0x2ab2;

// Removes every transport parameter with id `drop` from an encoded parameter list in place;
// returns the new length. A list that does not parse is left as it is.
size_t strip_transport_parameter(uint8_t* params, size_t len, uint64_t drop);

}  // namespace velm::net
