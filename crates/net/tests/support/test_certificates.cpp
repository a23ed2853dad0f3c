#include "support/test_certificates.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <stdexcept>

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
  gnutls_x509_privkey_t issuer_key;
  check(gnutls_x509_privkey_init(&issuer_key), "privkey_init");
  gnutls_datum_t ix{const_cast<unsigned char*>(issuer.public_key().data()), 32};
  gnutls_datum_t ik{const_cast<unsigned char*>(issuer.seed().data()), 32};
  check(gnutls_x509_privkey_import_ecc_raw(issuer_key, GNUTLS_ECC_CURVE_ED25519, &ix, nullptr, &ik),
        "import issuer");
  gnutls_pubkey_t subject;
  check(gnutls_pubkey_init(&subject), "pubkey_init");
  gnutls_datum_t sx{const_cast<unsigned char*>(subject_key.data()), 32};
  check(gnutls_pubkey_import_ecc_raw(subject, GNUTLS_ECC_CURVE_ED25519, &sx, nullptr),
        "import subject");

  // The issuer's own certificate supplies the issuer name.
  gnutls_x509_crt_t issuer_crt;
  check(gnutls_x509_crt_init(&issuer_crt), "crt_init");
  check(gnutls_x509_crt_set_version(issuer_crt, 3), "version");
  check(gnutls_x509_crt_set_dn_by_oid(issuer_crt, GNUTLS_OID_X520_COMMON_NAME, 0, "Other CA", 8),
        "issuer dn");
  check(gnutls_x509_crt_set_key(issuer_crt, issuer_key), "issuer key");

  gnutls_x509_crt_t crt;
  check(gnutls_x509_crt_init(&crt), "crt_init");
  const unsigned char serial[] = {0x01, 0x02};
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
  check(gnutls_x509_crt_set_activation_time(crt, fields.not_before), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt, fields.not_after), "expiration");
  check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0,
                                      fields.common_name.data(), fields.common_name.size()),
        "dn");
  check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, fields.dns_name.data(),
                                             fields.dns_name.size(), GNUTLS_FSAN_SET),
        "san");
  check(gnutls_x509_crt_set_pubkey(crt, subject), "pubkey");
  check(gnutls_x509_crt_sign2(crt, issuer_crt, issuer_key, GNUTLS_DIG_UNKNOWN, 0), "sign");
  auto der = export_der(crt);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_crt_deinit(issuer_crt);
  gnutls_pubkey_deinit(subject);
  gnutls_x509_privkey_deinit(issuer_key);
  return der;
}

std::vector<std::uint8_t> ed25519_ca_certificate(const IdentityKey& issuer) {
  gnutls_x509_privkey_t key;
  check(gnutls_x509_privkey_init(&key), "privkey_init");
  gnutls_datum_t x{const_cast<unsigned char*>(issuer.public_key().data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(issuer.seed().data()), 32};
  check(gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k),
        "import");
  gnutls_x509_crt_t crt;
  check(gnutls_x509_crt_init(&crt), "crt_init");
  const unsigned char serial[] = {0x07};
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
  check(gnutls_x509_crt_set_activation_time(crt, utc(2000, 1, 1)), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt, utc(3000, 1, 1)), "expiration");
  check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "Other CA", 8), "dn");
  check(gnutls_x509_crt_set_basic_constraints(crt, 1, -1), "ca");
  check(gnutls_x509_crt_set_key(crt, key), "key");
  check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_UNKNOWN, 0), "sign");
  auto der = export_der(crt);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return der;
}

std::vector<std::uint8_t> self_signed_certificate_for(gnutls_pk_algorithm_t algorithm,
                                                      unsigned bits) {
  gnutls_x509_privkey_t key;
  check(gnutls_x509_privkey_init(&key), "privkey_init");
  check(gnutls_x509_privkey_generate(key, algorithm, bits, 0), "generate");
  gnutls_x509_crt_t crt;
  check(gnutls_x509_crt_init(&crt), "crt_init");
  const unsigned char serial[] = {0x05};
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
  check(gnutls_x509_crt_set_activation_time(crt, utc(2020, 1, 1)), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt, utc(2090, 1, 1)), "expiration");
  check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "other", 5), "dn");
  check(gnutls_x509_crt_set_key(crt, key), "key");
  const bool eddsa = algorithm == GNUTLS_PK_EDDSA_ED25519 || algorithm == GNUTLS_PK_EDDSA_ED448;
  check(gnutls_x509_crt_sign2(crt, crt, key, eddsa ? GNUTLS_DIG_UNKNOWN : GNUTLS_DIG_SHA256, 0),
        "sign");
  auto der = export_der(crt);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return der;
}

}  // namespace velm::net::testing
