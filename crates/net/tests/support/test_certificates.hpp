// Certificates other than the device's own, made with GnuTLS for verifier tests.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>

#include "velm/net/crypto/identity.hpp"

namespace velm::net::testing {

struct ForeignCertificateFields {
  std::time_t not_before;
  std::time_t not_after;
  std::string common_name;
  std::string dns_name;
};

// An X.509 certificate for the Ed25519 `subject_key`, issued by `issuer` (its own name is
// the issuer DN), with the given dates and names.
std::vector<std::uint8_t> ed25519_certificate_signed_by(const PublicKey& subject_key,
                                                        const IdentityKey& issuer,
                                                        const ForeignCertificateFields& fields);

// The self-signed certificate of `issuer` (CN "Other CA") that ed25519_certificate_signed_by
// names as issuer, so the two form a chain.
std::vector<std::uint8_t> ed25519_ca_certificate(const IdentityKey& issuer);

// A self-signed certificate for a freshly generated key of another algorithm.
std::vector<std::uint8_t> self_signed_certificate_for(gnutls_pk_algorithm_t algorithm,
                                                      unsigned bits);

// A fresh identity key; aborts the test on failure.
IdentityKey fresh_identity();

std::time_t utc(int year, int month, int day);

}  // namespace velm::net::testing
