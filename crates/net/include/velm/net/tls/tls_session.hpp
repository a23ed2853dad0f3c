// What the QUIC endpoint needs of a TLS configuration: a way to set up each connection's
// GnuTLS session, and the certificate check for the peer. The endpoint installs the QUIC
// hooks (secrets, handshake data, alerts, transport parameters) itself.
#pragma once

#include <string>

#include <gnutls/gnutls.h>

#include "velm/base/expected.hpp"

namespace velm::net {

// One side's TLS configuration, shared by every connection made from it. Immutable once
// built; called from the endpoint's strand, possibly for several handshakes at once.
class TlsSessionConfig {
 public:
  virtual ~TlsSessionConfig() = default;

  // Sets priority, credentials, ALPN and (server) the client-certificate request on a fresh
  // session. A failure names the GnuTLS call and its code.
  virtual velm::expected<void, std::string> configure(gnutls_session_t session) const = 0;

  // Checks the peer's certificate list once the handshake delivered it (also when a client
  // sent none); true accepts.
  virtual bool verify_peer(gnutls_session_t session) const = 0;
};

}  // namespace velm::net
