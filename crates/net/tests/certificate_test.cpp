#include "velm/net/tls/certificate.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include "support/bytes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"
#include "velm/net/tls/gnutls_handles.hpp"
#include "velm/net/tls/key_verifier.hpp"

namespace velm::net {
namespace {

using testing::fresh_identity;
using testing::to_hex;

// Parsed view of a certificate for content checks.
class ParsedCertificate {
 public:
  explicit ParsedCertificate(const std::vector<std::uint8_t>& der) {
    gnutls_x509_crt_t raw = nullptr;
    gnutls_x509_crt_init(&raw);
    crt_.reset(raw);
    const gnutls_datum_t d{const_cast<unsigned char*>(der.data()),
                           static_cast<unsigned>(der.size())};
    ok_ = gnutls_x509_crt_import(crt_.get(), &d, GNUTLS_X509_FMT_DER) == 0;
  }
  bool ok() const { return ok_; }
  gnutls_x509_crt_t get() const { return crt_.get(); }

  std::string dn(bool issuer) const {
    gnutls_datum_t d{};
    const int rc = issuer ? gnutls_x509_crt_get_issuer_dn3(crt_.get(), &d, 0)
                          : gnutls_x509_crt_get_dn3(crt_.get(), &d, 0);
    if (rc < 0) return "<error>";
    std::string s(reinterpret_cast<char*>(d.data), d.size);
    gnutls_free(d.data);
    return s;
  }
  std::string serial_hex() const {
    unsigned char buf[64];
    size_t size = sizeof buf;
    if (gnutls_x509_crt_get_serial(crt_.get(), buf, &size) < 0) return "<error>";
    return to_hex(std::span<const std::uint8_t>(buf, size));
  }

 private:
  GnutlsCrt crt_;
  bool ok_ = false;
};

std::string strip_leading_zero_bytes(std::string hex) {
  while (hex.size() > 2 && hex.starts_with("00")) hex.erase(0, 2);
  return hex;
}

TEST(Certificate, ContentIsExactlyTheDeviceCertificate) {
  const IdentityKey identity = fresh_identity();
  auto cert = self_signed_certificate(identity, kPeerName);
  ASSERT_TRUE(cert.has_value()) << cert.error().message();
  ParsedCertificate parsed(cert->der);
  ASSERT_TRUE(parsed.ok());

  EXPECT_EQ(gnutls_x509_crt_get_version(parsed.get()), 3);
  EXPECT_EQ(parsed.dn(false), "CN=velm device");
  EXPECT_EQ(parsed.dn(true), "CN=velm device");
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(parsed.get()), testing::utc(1975, 1, 1));
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(parsed.get()), testing::utc(4096, 1, 1));
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(parsed.get()), GNUTLS_SIGN_EDDSA_ED25519);

  // Serial: SHA-256 of the key, first 20 bytes, top bit cleared (DER drops a leading zero).
  const Digest hash = sha256_parts({ByteView(identity.public_key())});
  std::vector<std::uint8_t> serial(hash.begin(), hash.begin() + 20);
  serial[0] &= 0x7f;
  EXPECT_EQ(strip_leading_zero_bytes(parsed.serial_hex()),
            strip_leading_zero_bytes(to_hex(serial)));
  EXPECT_EQ(to_hex(certificate_serial(identity.public_key())), to_hex(serial));

  // Exactly one extension: the subject alternative name, one DNS name.
  char oid[128];
  size_t oid_size = sizeof oid;
  ASSERT_EQ(gnutls_x509_crt_get_extension_info(parsed.get(), 0, oid, &oid_size, nullptr), 0);
  EXPECT_STREQ(oid, "2.5.29.17");
  oid_size = sizeof oid;
  EXPECT_EQ(gnutls_x509_crt_get_extension_info(parsed.get(), 1, oid, &oid_size, nullptr),
            GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);
  char name[128];
  size_t name_size = sizeof name;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(parsed.get(), 0, name, &name_size, nullptr),
            GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(name, name_size), kPeerName);
  name_size = sizeof name;
  EXPECT_LT(gnutls_x509_crt_get_subject_alt_name(parsed.get(), 1, name, &name_size, nullptr), 0);

  // Self-signed: its own key verifies its signature.
  unsigned status = 0;
  gnutls_x509_crt_t self = parsed.get();
  ASSERT_EQ(gnutls_x509_crt_verify(self, &self, 1, 0, &status), 0);
  EXPECT_EQ(status, 0u);

  EXPECT_EQ(ed25519_key_from_certificate(cert->der), identity.public_key());
  EXPECT_EQ(to_hex(std::span(cert->pkcs8.data(), 48)),
            "302e020100300506032b657004220420" + to_hex(identity.seed()));
}

TEST(Certificate, SameIdentityGivesSameBytes) {
  const IdentityKey identity = fresh_identity();
  auto a = self_signed_certificate(identity, kPeerName);
  auto b = self_signed_certificate(identity, kPeerName);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->der, b->der);
  auto other = self_signed_certificate(fresh_identity(), kPeerName);
  ASSERT_TRUE(other);
  EXPECT_NE(other->der, a->der);
}

// A second parser: certtool from gnutls-bin reads the certificate back.
TEST(Certificate, CerttoolReadsTheExpectedContent) {
  const std::string certtool = VELM_CERTTOOL;
  if (certtool.empty() || certtool.ends_with("NOTFOUND")) {
    GTEST_SKIP() << "certtool (gnutls-bin) not installed";
  }
  const IdentityKey identity = fresh_identity();
  auto cert = self_signed_certificate(identity, kPeerName);
  ASSERT_TRUE(cert.has_value());
  testing::TempDir dir;
  const auto path = dir.path() / "device.der";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(cert->der.data()),
              static_cast<std::streamsize>(cert->der.size()));
  }
  const std::string command =
      certtool + " --certificate-info --inder --infile '" + path.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  const auto& pk = identity.public_key();
  std::string key_lines;  // certtool prints the key as colon-separated hex, 16 bytes a line
  for (int line = 0; line < 2; ++line) {
    std::string text;
    for (int i = 0; i < 16; ++i) {
      if (i) text += ":";
      text += to_hex(std::span(pk.data() + line * 16 + i, 1));
    }
    EXPECT_NE(output.find(text), std::string::npos) << "key line " << line << "\n" << output;
  }
  for (const char* expected :
       {"Version: 3", "Issuer: CN=velm device", "Subject: CN=velm device",
        "Not Before: Wed Jan 01 00:00:00 UTC 1975", "Not After: Sun Jan 01 00:00:00 UTC 4096",
        "Subject Public Key Algorithm: EdDSA (Ed25519)", "DNSname: peer.velm.invalid",
        "Signature Algorithm: EdDSA-Ed25519"}) {
    EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;
  }
  const std::string serial_line =
      "Serial Number (hex): " +
      strip_leading_zero_bytes(to_hex(certificate_serial(identity.public_key())));
  EXPECT_NE(output.find(serial_line), std::string::npos) << serial_line << "\n" << output;
  // One extension only.
  const auto extensions = output.find("Extensions:");
  ASSERT_NE(extensions, std::string::npos);
  const auto signature = output.find("Signature Algorithm:", extensions);
  const std::string block = output.substr(extensions, signature - extensions);
  EXPECT_EQ(block.find("critical)"), block.rfind("critical)")) << block;
}

TEST(Certificate, KeyExtractionRefusesEverythingButOneEd25519Key) {
  const IdentityKey identity = fresh_identity();
  auto cert = self_signed_certificate(identity, kPeerName);
  ASSERT_TRUE(cert.has_value());
  auto truncated = cert->der;
  truncated.resize(truncated.size() / 2);
  auto corrupted = cert->der;
  corrupted[0] = 0x31;  // SET instead of SEQUENCE
  const auto ecdsa = testing::self_signed_certificate_for(
      GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1));
  const auto ed448 = testing::self_signed_certificate_for(
      GNUTLS_PK_EDDSA_ED448, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED448));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> der;
  };
  const Case cases[] = {
      {"empty", {}},
      {"garbage", {0x30, 0x03, 0x02, 0x01, 0x00}},
      {"truncated", truncated},
      {"corrupted", corrupted},
      {"ecdsa", ecdsa},
      {"ed448", ed448},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ed25519_key_from_certificate(c.der), std::nullopt) << c.name;
  }
  const ByteView one[] = {cert->der};
  const ByteView two[] = {cert->der, cert->der};
  EXPECT_EQ(first_certificate_key(one), identity.public_key());
  EXPECT_EQ(first_certificate_key(two), std::nullopt);
  EXPECT_EQ(first_certificate_key({}), std::nullopt);
}

TEST(VerifyPeerKey, ChecksOnlyTheKey) {
  const IdentityKey peer = fresh_identity();
  const IdentityKey stranger = fresh_identity();
  const IdentityKey other_ca = fresh_identity();
  auto own = self_signed_certificate(peer, kPeerName);
  ASSERT_TRUE(own.has_value());
  // The pinned key in a certificate that expired long ago, names another host and was issued
  // by someone else: the key is all that counts.
  const auto odd = testing::ed25519_certificate_signed_by(
      peer.public_key(), other_ca,
      {testing::utc(1990, 1, 1), testing::utc(1991, 1, 1), "someone", "example.com"});
  auto stranger_cert = self_signed_certificate(stranger, kPeerName);
  ASSERT_TRUE(stranger_cert.has_value());
  const auto ecdsa = testing::self_signed_certificate_for(
      GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1));
  const auto rsa = testing::self_signed_certificate_for(GNUTLS_PK_RSA, 2048);
  const PublicKey k1 = fresh_identity().public_key();
  const PublicKey k2 = fresh_identity().public_key();

  using CE = CertificateError;
  struct Case {
    const char* name;
    PeerKeyPolicy policy;
    std::vector<std::uint8_t> der;
    std::size_t intermediates;
    std::optional<CE> refusal;
  };
  const Case cases[] = {
      {"pinned own", PeerKeyPolicy::pinned(peer.public_key()), own->der, 0, std::nullopt},
      {"pinned odd", PeerKeyPolicy::pinned(peer.public_key()), odd, 0, std::nullopt},
      {"pinned other key", PeerKeyPolicy::pinned(peer.public_key()), stranger_cert->der, 0,
       CE::ApplicationVerificationFailure},
      {"pinned with intermediate", PeerKeyPolicy::pinned(peer.public_key()), own->der, 1,
       CE::BadEncoding},
      {"any key", PeerKeyPolicy::any_key(), stranger_cert->der, 0, std::nullopt},
      {"any key ecdsa", PeerKeyPolicy::any_key(), ecdsa, 0, CE::BadEncoding},
      {"any key rsa", PeerKeyPolicy::any_key(), rsa, 0, CE::BadEncoding},
      {"any key garbage", PeerKeyPolicy::any_key(), {1, 2, 3}, 0, CE::BadEncoding},
      {"any key intermediate", PeerKeyPolicy::any_key(), own->der, 2, CE::BadEncoding},
      {"any of, first", PeerKeyPolicy::any_of({peer.public_key(), k1, k2}), own->der, 0,
       std::nullopt},
      {"any of, last", PeerKeyPolicy::any_of({k1, k2, peer.public_key()}), own->der, 0,
       std::nullopt},
      {"any of, absent", PeerKeyPolicy::any_of({k1, k2}), own->der, 0,
       CE::ApplicationVerificationFailure},
      {"any of, empty", PeerKeyPolicy::any_of({}), own->der, 0, CE::ApplicationVerificationFailure},
  };
  for (const Case& c : cases) {
    auto verdict = verify_peer_key(c.policy, c.der, c.intermediates);
    if (c.refusal) {
      ASSERT_FALSE(verdict.has_value()) << c.name;
      EXPECT_EQ(verdict.error(), *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(verdict.has_value()) << c.name;
    }
  }
}

TEST(KeyVerifier, DebugDescriptionNamesItsFields) {
  PublicKey key{};
  key[0] = 0xab;
  auto provider = crypto_provider();
  ASSERT_TRUE(provider.has_value());
  const KeyVerifier pinned(PeerKeyPolicy::pinned(key), true, *provider);
  EXPECT_EQ(pinned.debug(), "KeyVerifier { policy: Pinned(ab" + std::string(62, '0') +
                                "), mandatory: true, provider: CryptoProvider { priority: \"" +
                                CryptoProvider::kPriority + "\" } }");
  EXPECT_EQ(PeerKeyPolicy::any_key().debug(), "AnyKey");
  EXPECT_EQ(PeerKeyPolicy::any_of({}).debug(), "AnyOf([])");
  EXPECT_EQ(PeerKeyPolicy::any_of({key, key}).debug(),
            "AnyOf([ab" + std::string(62, '0') + ", ab" + std::string(62, '0') + "])");
  EXPECT_STREQ(certificate_error_name(CertificateError::BadEncoding), "BadEncoding");
}

}  // namespace
}  // namespace velm::net
