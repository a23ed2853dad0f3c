#include "velm/net/tls/tls_config.hpp"

#include <cstring>
#include <string>

#include <gnutls/x509.h>

#include "velm/net/tls/certificate.hpp"
#include "velm/net/tls/gnutls_handles.hpp"

namespace velm::net {

namespace {

velm::unexpected<CryptoError> tls_error(std::string_view call, int code) {
  return velm::unexpected(CryptoError(CryptoError::Tls{call, code}));
}

SharedCredentials share(gnutls_certificate_credentials_t credentials) {
  return SharedCredentials(credentials, GnutlsCredentials::deleter_type{});
}

velm::expected<SharedCredentials, CryptoError> empty_credentials() {
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&raw); rc < 0) {
    return tls_error("gnutls_certificate_allocate_credentials", rc);
  }
  return share(raw);
}

// Credentials holding the identity's certificate (no chain) and its private key.
velm::expected<SharedCredentials, CryptoError> identity_credentials(const IdentityKey& identity) {
  auto certificate = self_signed_certificate(identity, kPeerName);
  if (!certificate) return velm::unexpected(certificate.error());
  auto credentials = empty_credentials();
  if (!credentials) return credentials;

  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return tls_error("gnutls_x509_crt_init", rc);
  GnutlsCrt crt(raw_crt);
  const gnutls_datum_t der{certificate->der.data(), static_cast<unsigned>(certificate->der.size())};
  if (int rc = gnutls_x509_crt_import(crt.get(), &der, GNUTLS_X509_FMT_DER); rc < 0) {
    return tls_error("gnutls_x509_crt_import", rc);
  }
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) {
    return tls_error("gnutls_x509_privkey_init", rc);
  }
  GnutlsPrivkey key(raw_key);
  const gnutls_datum_t pkcs8{certificate->pkcs8.data(),
                             static_cast<unsigned>(certificate->pkcs8.size())};
  if (int rc = gnutls_x509_privkey_import_pkcs8(key.get(), &pkcs8, GNUTLS_X509_FMT_DER, nullptr,
                                                GNUTLS_PKCS_PLAIN);
      rc < 0) {
    return tls_error("gnutls_x509_privkey_import_pkcs8", rc);
  }
  gnutls_x509_crt_t chain[1] = {crt.get()};
  if (int rc = gnutls_certificate_set_x509_key(credentials->get(), chain, 1, key.get()); rc < 0) {
    return tls_error("gnutls_certificate_set_x509_key", rc);
  }
  return credentials;
}

velm::expected<void, CryptoError> check_alpn(const std::vector<std::string>& alpn) {
  for (const std::string& name : alpn) {
    // ALPN names are 1 to 255 bytes on the wire.
    if (name.empty() || name.size() > 255) {
      return tls_error("gnutls_alpn_set_protocols", GNUTLS_E_INVALID_REQUEST);
    }
  }
  return {};
}

std::string call_error(std::string_view call, int code) {
  return std::string(call) + ": " + gnutls_strerror(code) + " (" + std::to_string(code) + ")";
}

velm::expected<void, std::string> configure_common(gnutls_session_t session,
                                                   const CryptoProvider& provider,
                                                   gnutls_certificate_credentials_t credentials,
                                                   const std::vector<std::string>& alpn) {
  if (int rc = gnutls_priority_set(session, provider.priority()); rc < 0) {
    return velm::unexpected(call_error("gnutls_priority_set", rc));
  }
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials); rc < 0) {
    return velm::unexpected(call_error("gnutls_credentials_set", rc));
  }
  std::vector<gnutls_datum_t> protocols;
  protocols.reserve(alpn.size());
  for (const std::string& name : alpn) {
    protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                         static_cast<unsigned>(name.size())});
  }
  if (!protocols.empty()) {
    if (int rc = gnutls_alpn_set_protocols(session, protocols.data(),
                                           static_cast<unsigned>(protocols.size()),
                                           GNUTLS_ALPN_MANDATORY);
        rc < 0) {
      return velm::unexpected(call_error("gnutls_alpn_set_protocols", rc));
    }
  }
  return {};
}

}  // namespace

ClientTlsConfig::ClientTlsConfig(std::shared_ptr<const CryptoProvider> provider,
                                 std::shared_ptr<const KeyVerifier> verifier,
                                 SharedCredentials credentials, bool presents_certificate,
                                 std::vector<std::string> alpn)
    : provider_(std::move(provider)),
      verifier_(std::move(verifier)),
      credentials_(std::move(credentials)),
      presents_certificate_(presents_certificate),
      alpn_(std::move(alpn)) {}

velm::expected<void, std::string> ClientTlsConfig::configure(gnutls_session_t session) const {
  return configure_common(session, *provider_, credentials_.get(), alpn_);
}

velm::expected<void, CertificateError> ClientTlsConfig::check_peer(gnutls_session_t session) const {
  return verifier_->verify_session(session, false);
}

bool ClientTlsConfig::verify_peer(gnutls_session_t session) const {
  return check_peer(session).has_value();
}

ServerTlsConfig::ServerTlsConfig(std::shared_ptr<const CryptoProvider> provider,
                                 SharedCredentials credentials,
                                 gnutls_certificate_request_t client_request,
                                 std::shared_ptr<const KeyVerifier> client_verifier,
                                 std::vector<std::string> alpn)
    : provider_(std::move(provider)),
      credentials_(std::move(credentials)),
      client_request_(client_request),
      client_verifier_(std::move(client_verifier)),
      alpn_(std::move(alpn)) {}

velm::expected<void, std::string> ServerTlsConfig::configure(gnutls_session_t session) const {
  auto configured = configure_common(session, *provider_, credentials_.get(), alpn_);
  if (!configured) return configured;
  gnutls_certificate_server_set_request(session, client_request_);
  return {};
}

velm::expected<void, CertificateError> ServerTlsConfig::check_peer(gnutls_session_t session) const {
  // With client certificates off nothing was requested, so nothing can be accepted.
  if (!client_verifier_) {
    unsigned count = 0;
    if (gnutls_certificate_get_peers(session, &count) == nullptr || count == 0) return {};
    return velm::unexpected(CertificateError::BadEncoding);
  }
  return client_verifier_->verify_session(session, true);
}

bool ServerTlsConfig::verify_peer(gnutls_session_t session) const {
  return check_peer(session).has_value();
}

velm::expected<std::shared_ptr<const ClientTlsConfig>, CryptoError> client_tls_config(
    const PeerKeyPolicy& server_keys, const IdentityKey* identity, std::vector<std::string> alpn) {
  auto provider = crypto_provider();
  if (!provider) return velm::unexpected(provider.error());
  if (auto ok = check_alpn(alpn); !ok) return velm::unexpected(ok.error());
  auto credentials = identity ? identity_credentials(*identity) : empty_credentials();
  if (!credentials) return velm::unexpected(credentials.error());
  auto verifier = std::make_shared<const KeyVerifier>(server_keys, true, *provider);
  return std::make_shared<const ClientTlsConfig>(*provider, std::move(verifier),
                                                 std::move(*credentials), identity != nullptr,
                                                 std::move(alpn));
}

velm::expected<std::shared_ptr<const ServerTlsConfig>, CryptoError> server_tls_config(
    const IdentityKey& identity, std::vector<std::string> alpn, const ClientCertMode& mode) {
  auto provider = crypto_provider();
  if (!provider) return velm::unexpected(provider.error());
  auto credentials = identity_credentials(identity);
  if (!credentials) return velm::unexpected(credentials.error());
  if (auto ok = check_alpn(alpn); !ok) return velm::unexpected(ok.error());
  gnutls_certificate_request_t request = GNUTLS_CERT_IGNORE;
  std::shared_ptr<const KeyVerifier> verifier;
  if (const auto* required = std::get_if<ClientCertMode::Required>(&mode.value)) {
    request = GNUTLS_CERT_REQUIRE;
    verifier = std::make_shared<const KeyVerifier>(required->policy, true, *provider);
  } else if (std::holds_alternative<ClientCertMode::Optional>(mode.value)) {
    request = GNUTLS_CERT_REQUEST;
    verifier = std::make_shared<const KeyVerifier>(PeerKeyPolicy::any_key(), false, *provider);
  }
  return std::make_shared<const ServerTlsConfig>(*provider, std::move(*credentials), request,
                                                 std::move(verifier), std::move(alpn));
}

velm::expected<Key32, QuicSetupError> export_tls_binding(gnutls_session_t session,
                                                         std::string_view label) {
  const velm::unexpected<QuicSetupError> unavailable(QuicSetupError(QuicSetupError::Exporter{}));
  if (gnutls_protocol_get_version(session) != GNUTLS_TLS1_3) return unavailable;
  Key32 out;
  // GnuTLS wants a non-null context pointer even for an empty context.
  static const char kEmpty[1] = {0};
  if (gnutls_prf_rfc5705(session, label.size(), label.data(), 0, kEmpty, out.size(),
                         reinterpret_cast<char*>(out.data())) < 0) {
    return unavailable;
  }
  return out;
}

std::optional<PublicKey> peer_identity_key(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) {
    return std::nullopt;
  }
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs) return std::nullopt;
  std::vector<ByteView> list;
  list.reserve(count);
  for (unsigned i = 0; i < count; ++i) list.emplace_back(certs[i].data, certs[i].size);
  return first_certificate_key(list);
}

}  // namespace velm::net
