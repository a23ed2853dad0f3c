#include "velm/net/tls/key_verifier.hpp"

#include <fmt/format.h>

#include "velm/net/crypto/hex.hpp"
#include "velm/net/tls/certificate.hpp"

namespace velm::net {

std::string PeerKeyPolicy::debug() const {
  if (const auto* p = std::get_if<Pinned>(&value)) return fmt::format("Pinned({})", to_hex(p->key));
  if (const auto* a = std::get_if<AnyOf>(&value)) {
    std::string out = "AnyOf([";
    for (std::size_t i = 0; i < a->keys.size(); ++i) {
      out += (i ? ", " : "") + to_hex(a->keys[i]);
    }
    return out + "])";
  }
  return "AnyKey";
}

const char* certificate_error_name(CertificateError error) {
  switch (error) {
    case CertificateError::BadEncoding:
      return "BadEncoding";
    case CertificateError::ApplicationVerificationFailure:
      return "ApplicationVerificationFailure";
  }
  return "?";
}

velm::expected<void, CertificateError> verify_peer_key(const PeerKeyPolicy& policy,
                                                       ByteView end_entity,
                                                       std::size_t intermediate_count) {
  if (intermediate_count != 0) return velm::unexpected(CertificateError::BadEncoding);
  const std::optional<PublicKey> key = ed25519_key_from_certificate(end_entity);
  if (!key) return velm::unexpected(CertificateError::BadEncoding);

  if (const auto* pinned = std::get_if<PeerKeyPolicy::Pinned>(&policy.value)) {
    if (constant_time_eq(*key, pinned->key)) return {};
    return velm::unexpected(CertificateError::ApplicationVerificationFailure);
  }
  if (const auto* any_of = std::get_if<PeerKeyPolicy::AnyOf>(&policy.value)) {
    for (const PublicKey& allowed : any_of->keys) {
      if (constant_time_eq(*key, allowed)) return {};
    }
    return velm::unexpected(CertificateError::ApplicationVerificationFailure);
  }
  return {};  // AnyKey
}

std::string CryptoProvider::debug() const {
  return fmt::format("CryptoProvider {{ priority: \"{}\" }}", kPriority);
}

velm::expected<std::shared_ptr<const CryptoProvider>, CryptoError> crypto_provider() {
  gnutls_priority_t priority = nullptr;
  if (int rc = gnutls_priority_init2(&priority, CryptoProvider::kPriority, nullptr, 0); rc < 0) {
    return velm::unexpected(CryptoError(CryptoError::Tls{"gnutls_priority_init2", rc}));
  }
  return std::make_shared<const CryptoProvider>(GnutlsPriority(priority));
}

velm::expected<void, CertificateError> KeyVerifier::verify_session(gnutls_session_t session,
                                                                   bool is_server) const {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (count == 0 || certs == nullptr) {
    if (is_server && !mandatory_) return {};
    return velm::unexpected(CertificateError::BadEncoding);
  }
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) {
    return velm::unexpected(CertificateError::BadEncoding);
  }
  return verify_peer_key(policy_, ByteView(certs[0].data, certs[0].size), count - 1);
}

std::string KeyVerifier::debug() const {
  return fmt::format("KeyVerifier {{ policy: {}, mandatory: {}, provider: {} }}", policy_.debug(),
                     mandatory_, provider_ ? provider_->debug() : "none");
}

}  // namespace velm::net
