// Self-signed device certificates and the Ed25519 key inside a certificate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "velm/base/expected.hpp"
#include "velm/net/crypto/crypto.hpp"
#include "velm/net/crypto/crypto_error.hpp"
#include "velm/net/crypto/identity.hpp"

namespace velm::net {

// The one subject alternative name of every device certificate and the server name every
// device connects to; the verifier checks keys only, so it never has to resolve.
inline constexpr std::string_view kPeerName = "peer.velm.invalid";

// Common name of the subject and issuer of every device certificate.
inline constexpr std::string_view kCertificateCommonName = "velm device";

// A device certificate (DER) with the identity's PKCS#8 document.
struct DeviceCertificate {
  std::vector<std::uint8_t> der;
  SecretBytes<48> pkcs8;
};

// X.509 v3 for `identity`, self-signed with Ed25519: subject = issuer = CN "velm device",
// valid 1975-01-01 to 4096-01-01 (UTC), serial = first 20 bytes of SHA-256(public key) with
// the top bit cleared, one subject alternative name `name` (DNS). The same identity always
// gives the same bytes. Failures of the certificate builder give Certificate.
velm::expected<DeviceCertificate, CryptoError> self_signed_certificate(const IdentityKey& identity,
                                                                       std::string_view name);

// The serial number that self_signed_certificate gives a key (20 bytes, top bit clear).
std::array<std::uint8_t, 20> certificate_serial(const PublicKey& key);

// The 32-byte Ed25519 key of a DER certificate whose key algorithm is exactly 1.3.101.112;
// nullopt for anything unparseable, another algorithm or another key length.
std::optional<PublicKey> ed25519_key_from_certificate(ByteView der);

// The key of the only certificate when the list holds exactly one; nullopt otherwise.
std::optional<PublicKey> first_certificate_key(std::span<const ByteView> certificates);

}  // namespace velm::net
