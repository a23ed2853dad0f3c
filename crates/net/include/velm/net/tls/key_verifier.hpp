// Certificate verification by Ed25519 key: the policy and the verifier handed to GnuTLS.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gnutls/gnutls.h>

#include "velm/base/expected.hpp"
#include "velm/net/crypto/crypto.hpp"
#include "velm/net/crypto/identity.hpp"
#include "velm/net/tls/gnutls_handles.hpp"

namespace velm::net {

// Which end-entity keys a verifier accepts.
struct PeerKeyPolicy {
  struct Pinned {
    PublicKey key;
    bool operator==(const Pinned&) const = default;
  };
  struct AnyOf {
    std::vector<PublicKey> keys;  // empty: accepts nothing
    bool operator==(const AnyOf&) const = default;
  };
  struct AnyKey {
    bool operator==(const AnyKey&) const = default;
  };

  static PeerKeyPolicy pinned(const PublicKey& key) { return {Pinned{key}}; }
  static PeerKeyPolicy any_of(std::vector<PublicKey> keys) { return {AnyOf{std::move(keys)}}; }
  static PeerKeyPolicy any_key() { return {AnyKey{}}; }

  // Pinned(<hex>), AnyOf([<hex>, ...]) or AnyKey.
  std::string debug() const;
  bool operator==(const PeerKeyPolicy&) const = default;

  std::variant<Pinned, AnyOf, AnyKey> value;
};

// Why a peer certificate was refused.
enum class CertificateError {
  BadEncoding,                     // chain sent, unparseable, or not a 32-byte Ed25519 key
  ApplicationVerificationFailure,  // a well-formed key that the policy does not accept
};

// "BadEncoding" or "ApplicationVerificationFailure".
const char* certificate_error_name(CertificateError error);

// Accepts `end_entity` when it holds an Ed25519 key that `policy` allows and no intermediate
// certificate came with it. Keys are compared in constant time; nothing else in the
// certificate (dates, issuer, signature, names) is looked at: the TLS 1.3 handshake signature
// proves possession of the key.
velm::expected<void, CertificateError> verify_peer_key(const PeerKeyPolicy& policy,
                                                       ByteView end_entity,
                                                       std::size_t intermediate_count);

// The restricted TLS provider: one GnuTLS priority cache allowing TLS 1.3 only, the
// TLS_CHACHA20_POLY1305_SHA256 suite, the X25519 group and Ed25519 signatures. Immutable and
// shared by every session built from one configuration.
class CryptoProvider {
 public:
  // The priority string behind the provider. %DISABLE_TLS13_COMPAT_MODE: QUIC forbids the
  // middlebox-compatibility ChangeCipherSpec.
  static constexpr const char* kPriority =
      "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:"
      "-SIGN-ALL:+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE";

  explicit CryptoProvider(GnutlsPriority priority) : priority_(std::move(priority)) {}

  gnutls_priority_t priority() const { return priority_.get(); }
  std::string debug() const;

 private:
  GnutlsPriority priority_;
};

// A new provider on every call; Tls error if GnuTLS refuses the priority string.
velm::expected<std::shared_ptr<const CryptoProvider>, CryptoError> crypto_provider();

// The verifier for server certificates (client side) and client certificates (server side).
// Immutable; safe for concurrent handshakes.
class KeyVerifier {
 public:
  KeyVerifier(PeerKeyPolicy policy, bool mandatory, std::shared_ptr<const CryptoProvider> provider)
      : policy_(std::move(policy)), mandatory_(mandatory), provider_(std::move(provider)) {}

  const PeerKeyPolicy& policy() const { return policy_; }
  // Whether a client must present a certificate (server side only).
  bool mandatory() const { return mandatory_; }
  const std::shared_ptr<const CryptoProvider>& provider() const { return provider_; }

  // Checks the peer certificates of a session in its handshake. A server verifier with
  // `mandatory` clear accepts a client that sent no certificate (GnuTLS asks even then).
  velm::expected<void, CertificateError> verify_session(gnutls_session_t session,
                                                        bool is_server) const;

  // KeyVerifier { policy: ..., mandatory: ..., provider: ... }
  std::string debug() const;

 private:
  PeerKeyPolicy policy_;
  bool mandatory_;
  std::shared_ptr<const CryptoProvider> provider_;
};

}  // namespace velm::net
