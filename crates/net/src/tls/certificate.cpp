#include "velm/net/tls/certificate.hpp"

#include <cstring>
#include <ctime>
#include <string>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "velm/net/tls/gnutls_handles.hpp"

namespace velm::net {

namespace {

constexpr std::string_view kEd25519Oid = "1.3.101.112";

std::time_t utc_midnight(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  return ::timegm(&t);
}

velm::unexpected<CryptoError> certificate_error(std::string_view call, int code) {
  return velm::unexpected(CryptoError(CryptoError::Certificate{
      std::string(call) + ": " + gnutls_strerror(code) + " (" + std::to_string(code) + ")"}));
}

gnutls_datum_t datum(const std::uint8_t* data, std::size_t size) {
  return gnutls_datum_t{const_cast<unsigned char*>(data), static_cast<unsigned>(size)};
}

}  // namespace

std::array<std::uint8_t, 20> certificate_serial(const PublicKey& key) {
  const Digest hash = sha256_parts({ByteView(key)});
  std::array<std::uint8_t, 20> serial;
  std::memcpy(serial.data(), hash.data(), serial.size());
  serial[0] &= 0x7f;  // a positive INTEGER
  return serial;
}

velm::expected<DeviceCertificate, CryptoError> self_signed_certificate(const IdentityKey& identity,
                                                                       std::string_view name) {
  DeviceCertificate out{{}, identity_pkcs8(identity)};

  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) {
    return certificate_error("gnutls_x509_privkey_init", rc);
  }
  GnutlsPrivkey key(raw_key);
  const gnutls_datum_t pkcs8 = datum(out.pkcs8.data(), out.pkcs8.size());
  if (int rc = gnutls_x509_privkey_import_pkcs8(key.get(), &pkcs8, GNUTLS_X509_FMT_DER, nullptr,
                                                GNUTLS_PKCS_PLAIN);
      rc < 0) {
    return certificate_error("gnutls_x509_privkey_import_pkcs8", rc);
  }

  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) {
    return certificate_error("gnutls_x509_crt_init", rc);
  }
  GnutlsCrt crt(raw_crt);
  const auto serial = certificate_serial(identity.public_key());
  gnutls_x509_crt_t c = crt.get();
  if (int rc = gnutls_x509_crt_set_version(c, 3); rc < 0) {
    return certificate_error("gnutls_x509_crt_set_version", rc);
  }
  if (int rc = gnutls_x509_crt_set_serial(c, serial.data(), serial.size()); rc < 0) {
    return certificate_error("gnutls_x509_crt_set_serial", rc);
  }
  if (int rc = gnutls_x509_crt_set_activation_time(c, utc_midnight(1975, 1, 1)); rc < 0) {
    return certificate_error("gnutls_x509_crt_set_activation_time", rc);
  }
  if (int rc = gnutls_x509_crt_set_expiration_time(c, utc_midnight(4096, 1, 1)); rc < 0) {
    return certificate_error("gnutls_x509_crt_set_expiration_time", rc);
  }
  if (int rc = gnutls_x509_crt_set_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0,
                                             kCertificateCommonName.data(),
                                             kCertificateCommonName.size());
      rc < 0) {
    return certificate_error("gnutls_x509_crt_set_dn_by_oid", rc);
  }
  if (int rc = gnutls_x509_crt_set_subject_alt_name(
          c, GNUTLS_SAN_DNSNAME, name.data(), static_cast<unsigned>(name.size()), GNUTLS_FSAN_SET);
      rc < 0) {
    return certificate_error("gnutls_x509_crt_set_subject_alt_name", rc);
  }
  if (int rc = gnutls_x509_crt_set_key(c, key.get()); rc < 0) {
    return certificate_error("gnutls_x509_crt_set_key", rc);
  }
  // Self-signed (issuer = subject); Ed25519 signs the message itself, hence no digest.
  if (int rc = gnutls_x509_crt_sign2(c, c, key.get(), GNUTLS_DIG_UNKNOWN, 0); rc < 0) {
    return certificate_error("gnutls_x509_crt_sign2", rc);
  }

  gnutls_datum_t der{};
  if (int rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &der); rc < 0) {
    return certificate_error("gnutls_x509_crt_export2", rc);
  }
  out.der.assign(der.data, der.data + der.size);
  gnutls_free(der.data);
  return out;
}

std::optional<PublicKey> ed25519_key_from_certificate(ByteView der) {
  if (der.empty() || der.size() > 0xFFFFFFFFu) return std::nullopt;
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) < 0) return std::nullopt;
  GnutlsCrt crt(raw);
  const gnutls_datum_t d = datum(der.data(), der.size());
  if (gnutls_x509_crt_import(crt.get(), &d, GNUTLS_X509_FMT_DER) < 0) return std::nullopt;

  char oid[128];
  size_t oid_size = sizeof oid;
  if (gnutls_x509_crt_get_pk_oid(crt.get(), oid, &oid_size) < 0) return std::nullopt;
  if (std::string_view(oid) != kEd25519Oid) return std::nullopt;

  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  if (gnutls_x509_crt_get_pk_ecc_raw(crt.get(), &curve, &x, &y) < 0) return std::nullopt;
  std::optional<PublicKey> key;
  if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
    key.emplace();
    std::memcpy(key->data(), x.data, 32);
  }
  gnutls_free(x.data);
  gnutls_free(y.data);
  return key;
}

std::optional<PublicKey> first_certificate_key(std::span<const ByteView> certificates) {
  if (certificates.size() != 1) return std::nullopt;
  return ed25519_key_from_certificate(certificates.front());
}

}  // namespace velm::net
