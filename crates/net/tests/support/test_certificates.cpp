#include "support/test_certificates.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <stdexcept>

#include "velm/net/tls/gnutls_handles.hpp"

namespace velm::net::testing {

namespace {

void check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

std::vector<std::uint8_t> export_der(gnutls_x509_crt_t crt) {
  gnutls_datum_t d{};
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d), "export");
  std::vector<std::uint8_t> der(d.data, d.data + d.size);
  gnutls_free(d.data);
  return der;
}

GnutlsCrt new_crt() {
  gnutls_x509_crt_t raw = nullptr;
  check(gnutls_x509_crt_init(&raw), "crt_init");
  return GnutlsCrt(raw);
}

GnutlsPrivkey new_privkey() {
  gnutls_x509_privkey_t raw = nullptr;
  check(gnutls_x509_privkey_init(&raw), "privkey_init");
  return GnutlsPrivkey(raw);
}

GnutlsPubkey new_pubkey() {
  gnutls_pubkey_t raw = nullptr;
  check(gnutls_pubkey_init(&raw), "pubkey_init");
  return GnutlsPubkey(raw);
}

}  // namespace

std::time_t utc(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  return ::timegm(&t);
}

IdentityKey fresh_identity() {
  auto identity = generate_identity();
  if (!identity) throw std::runtime_error(identity.error().message());
  return std::move(*identity);
}

std::vector<std::uint8_t> ed25519_certificate_signed_by(const PublicKey& subject_key,
                                                        const IdentityKey& issuer,
                                                        const ForeignCertificateFields& fields) {
  const GnutlsPrivkey issuer_key = new_privkey();
  gnutls_datum_t ix{const_cast<unsigned char*>(issuer.public_key().data()), 32};
  gnutls_datum_t ik{const_cast<unsigned char*>(issuer.seed().data()), 32};
  check(gnutls_x509_privkey_import_ecc_raw(issuer_key.get(), GNUTLS_ECC_CURVE_ED25519, &ix, nullptr,
                                           &ik),
        "import issuer");
  const GnutlsPubkey subject = new_pubkey();
  gnutls_datum_t sx{const_cast<unsigned char*>(subject_key.data()), 32};
  check(gnutls_pubkey_import_ecc_raw(subject.get(), GNUTLS_ECC_CURVE_ED25519, &sx, nullptr),
        "import subject");

  // The issuer's own certificate supplies the issuer name.
  const GnutlsCrt issuer_crt = new_crt();
  check(gnutls_x509_crt_set_version(issuer_crt.get(), 3), "version");
  check(gnutls_x509_crt_set_dn_by_oid(issuer_crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, "Other CA",
                                      8),
        "issuer dn");
  check(gnutls_x509_crt_set_key(issuer_crt.get(), issuer_key.get()), "issuer key");

  const GnutlsCrt crt = new_crt();
  const unsigned char serial[] = {0x01, 0x02};
  check(gnutls_x509_crt_set_version(crt.get(), 3), "version");
  check(gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial), "serial");
  check(gnutls_x509_crt_set_activation_time(crt.get(), fields.not_before), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt.get(), fields.not_after), "expiration");
  check(gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0,
                                      fields.common_name.data(), fields.common_name.size()),
        "dn");
  check(gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, fields.dns_name.data(),
                                             fields.dns_name.size(), GNUTLS_FSAN_SET),
        "san");
  check(gnutls_x509_crt_set_pubkey(crt.get(), subject.get()), "pubkey");
  check(gnutls_x509_crt_sign2(crt.get(), issuer_crt.get(), issuer_key.get(), GNUTLS_DIG_UNKNOWN, 0),
        "sign");
  auto der = export_der(crt.get());
  return der;
}

std::vector<std::uint8_t> ed25519_ca_certificate(const IdentityKey& issuer) {
  const GnutlsPrivkey key = new_privkey();
  gnutls_datum_t x{const_cast<unsigned char*>(issuer.public_key().data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(issuer.seed().data()), 32};
  check(gnutls_x509_privkey_import_ecc_raw(key.get(), GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k),
        "import");
  const GnutlsCrt crt = new_crt();
  const unsigned char serial[] = {0x07};
  check(gnutls_x509_crt_set_version(crt.get(), 3), "version");
  check(gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial), "serial");
  check(gnutls_x509_crt_set_activation_time(crt.get(), utc(2000, 1, 1)), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt.get(), utc(3000, 1, 1)), "expiration");
  check(gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, "Other CA", 8),
        "dn");
  check(gnutls_x509_crt_set_basic_constraints(crt.get(), 1, -1), "ca");
  check(gnutls_x509_crt_set_key(crt.get(), key.get()), "key");
  check(gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_UNKNOWN, 0), "sign");
  auto der = export_der(crt.get());
  return der;
}

std::vector<std::uint8_t> self_signed_certificate_for(gnutls_pk_algorithm_t algorithm,
                                                      unsigned bits) {
  const GnutlsPrivkey key = new_privkey();
  check(gnutls_x509_privkey_generate(key.get(), algorithm, bits, 0), "generate");
  const GnutlsCrt crt = new_crt();
  const unsigned char serial[] = {0x05};
  check(gnutls_x509_crt_set_version(crt.get(), 3), "version");
  check(gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial), "serial");
  check(gnutls_x509_crt_set_activation_time(crt.get(), utc(2020, 1, 1)), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt.get(), utc(2090, 1, 1)), "expiration");
  check(gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, "other", 5), "dn");
  check(gnutls_x509_crt_set_key(crt.get(), key.get()), "key");
  const bool eddsa = algorithm == GNUTLS_PK_EDDSA_ED25519 || algorithm == GNUTLS_PK_EDDSA_ED448;
  check(gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(),
                              eddsa ? GNUTLS_DIG_UNKNOWN : GNUTLS_DIG_SHA256, 0),
        "sign");
  auto der = export_der(crt.get());
  return der;
}

}  // namespace velm::net::testing
