// TLS 1.3 client and server configurations with key pinning, and helpers for established
// sessions (exporter, peer key).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gnutls/gnutls.h>

#include "velm/base/expected.hpp"
#include "velm/net/crypto/crypto.hpp"
#include "velm/net/crypto/crypto_error.hpp"
#include "velm/net/crypto/identity.hpp"
#include "velm/net/quic/quic_setup_error.hpp"
#include "velm/net/tls/key_verifier.hpp"
#include "velm/net/tls/tls_session.hpp"

namespace velm::net {

// Exporter labels; both ends of a connection use the same text (the registration label also
// the rendezvous service).
inline constexpr std::string_view kRegistrationExporterLabel = "EXPORTER-velm-registration";
inline constexpr std::string_view kSessionBindingExporterLabel = "EXPORTER-velm-session-binding";

// What a server demands of its clients.
struct ClientCertMode {
  struct Required {  // mandatory, checked with `policy`
    PeerKeyPolicy policy;
  };
  struct Disabled {};  // never requested
  struct Optional {};  // requested; checked with AnyKey when given

  static ClientCertMode required(PeerKeyPolicy policy) { return {Required{std::move(policy)}}; }
  static ClientCertMode disabled() { return {Disabled{}}; }
  static ClientCertMode optional() { return {Optional{}}; }

  std::variant<Required, Disabled, Optional> value;
};

// Certificate credentials shared read-only by every session of one configuration.
using SharedCredentials = std::shared_ptr<gnutls_certificate_credentials_st>;

// Immutable TLS 1.3 client configuration (see client_tls_config); shared by shared_ptr and
// safe for concurrent handshakes.
class ClientTlsConfig final : public TlsSessionConfig {
 public:
  ClientTlsConfig(std::shared_ptr<const CryptoProvider> provider,
                  std::shared_ptr<const KeyVerifier> verifier, SharedCredentials credentials,
                  bool presents_certificate, std::vector<std::string> alpn);

  // Priority (the provider), credentials and mandatory ALPN. The server name is the caller's.
  velm::expected<void, std::string> configure(gnutls_session_t session) const override;
  // The server's certificate against the pinned policy.
  bool verify_peer(gnutls_session_t session) const override;
  velm::expected<void, CertificateError> check_peer(gnutls_session_t session) const;

  const KeyVerifier& verifier() const { return *verifier_; }
  bool presents_certificate() const { return presents_certificate_; }
  const std::vector<std::string>& alpn() const { return alpn_; }

 private:
  std::shared_ptr<const CryptoProvider> provider_;
  std::shared_ptr<const KeyVerifier> verifier_;  // mandatory set
  SharedCredentials credentials_;                // the client certificate, or none
  bool presents_certificate_;
  std::vector<std::string> alpn_;
};

// Immutable TLS 1.3 server configuration (see server_tls_config); shared by shared_ptr and
// safe for concurrent handshakes.
class ServerTlsConfig final : public TlsSessionConfig {
 public:
  ServerTlsConfig(std::shared_ptr<const CryptoProvider> provider, SharedCredentials credentials,
                  gnutls_certificate_request_t client_request,
                  std::shared_ptr<const KeyVerifier> client_verifier,
                  std::vector<std::string> alpn);

  // Priority, credentials, mandatory ALPN and the client-certificate request.
  velm::expected<void, std::string> configure(gnutls_session_t session) const override;
  // The client's certificate, if any, against the client-certificate mode.
  bool verify_peer(gnutls_session_t session) const override;
  velm::expected<void, CertificateError> check_peer(gnutls_session_t session) const;

  // REQUIRE, REQUEST or IGNORE.
  gnutls_certificate_request_t client_request() const { return client_request_; }
  // Null when client certificates are not requested.
  const KeyVerifier* client_verifier() const { return client_verifier_.get(); }
  const std::vector<std::string>& alpn() const { return alpn_; }

 private:
  std::shared_ptr<const CryptoProvider> provider_;
  SharedCredentials credentials_;  // the device certificate, no chain
  gnutls_certificate_request_t client_request_;
  std::shared_ptr<const KeyVerifier> client_verifier_;
  std::vector<std::string> alpn_;
};

// Client configuration that accepts only a server key allowed by `server_keys`, presents
// `identity`'s certificate when given (none when null), and offers `alpn` in order. Errors:
// Certificate (building the certificate), Tls (GnuTLS refused a setting; an ALPN name that is
// empty or longer than 255 bytes reads as gnutls_alpn_set_protocols refusing it).
velm::expected<std::shared_ptr<const ClientTlsConfig>, CryptoError> client_tls_config(
    const PeerKeyPolicy& server_keys, const IdentityKey* identity, std::vector<std::string> alpn);

// Server configuration presenting `identity`'s certificate, selecting from `alpn`, and
// treating client certificates as `mode` says. Errors as client_tls_config.
velm::expected<std::shared_ptr<const ServerTlsConfig>, CryptoError> server_tls_config(
    const IdentityKey& identity, std::vector<std::string> alpn, const ClientCertMode& mode);

// 32 bytes of TLS 1.3 exporter output for `label` with an empty context; Exporter when the
// session has not finished a TLS 1.3 handshake or GnuTLS refuses.
velm::expected<Key32, QuicSetupError> export_tls_binding(gnutls_session_t session,
                                                         std::string_view label);

// The Ed25519 key of the peer's only certificate; nullopt when it sent none, several, or a
// certificate of another kind.
std::optional<PublicKey> peer_identity_key(gnutls_session_t session);

}  // namespace velm::net
