#include "velm/net/tls/tls_config.hpp"

#include <gnutls/x509.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bytes.hpp"
#include "support/test_certificates.hpp"
#include "support/tls_pair.hpp"
#include "velm/net/tls/certificate.hpp"
#include "velm/net/tls/gnutls_handles.hpp"

namespace velm::net {
namespace {

using testing::fresh_identity;
using testing::MemoryTlsPair;

const std::vector<std::string> kSessionAlpn = {"velm-session/1"};

// Two devices and the configurations a test builds from them.
struct Devices {
  IdentityKey client = fresh_identity();
  IdentityKey server = fresh_identity();
  IdentityKey stranger = fresh_identity();

  std::shared_ptr<const ClientTlsConfig> client_config(
      const PeerKeyPolicy& policy, bool with_certificate,
      std::vector<std::string> alpn = kSessionAlpn) {
    auto config = client_tls_config(policy, with_certificate ? &client : nullptr, std::move(alpn));
    EXPECT_TRUE(config.has_value()) << config.error().message();
    return *config;
  }
  std::shared_ptr<const ServerTlsConfig> server_config(
      const ClientCertMode& mode, std::vector<std::string> alpn = kSessionAlpn) {
    auto config = server_tls_config(server, std::move(alpn), mode);
    EXPECT_TRUE(config.has_value()) << config.error().message();
    return *config;
  }
};

TEST(TlsHandshake, MutualPinningNegotiatesOnlyTheAllowedAlgorithms) {
  Devices d;
  auto client = d.client_config(PeerKeyPolicy::pinned(d.server.public_key()), true);
  auto server =
      d.server_config(ClientCertMode::required(PeerKeyPolicy::pinned(d.client.public_key())));
  MemoryTlsPair pair(client, server, kPeerName);
  auto result = pair.handshake();
  ASSERT_TRUE(result.ok()) << gnutls_strerror(result.client) << " / "
                           << gnutls_strerror(result.server);

  for (gnutls_session_t s : {pair.client(), pair.server()}) {
    EXPECT_EQ(gnutls_protocol_get_version(s), GNUTLS_TLS1_3);
    EXPECT_EQ(gnutls_cipher_get(s), GNUTLS_CIPHER_CHACHA20_POLY1305);
    EXPECT_EQ(gnutls_group_get(s), GNUTLS_GROUP_X25519);
    gnutls_datum_t alpn{};
    ASSERT_EQ(gnutls_alpn_get_selected_protocol(s, &alpn), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(alpn.data), alpn.size), "velm-session/1");
  }
  EXPECT_EQ(peer_identity_key(pair.client()), d.server.public_key());
  EXPECT_EQ(peer_identity_key(pair.server()), d.client.public_key());
}

TEST(TlsHandshake, RefusalsTable) {
  Devices d;
  const PeerKeyPolicy pin_server = PeerKeyPolicy::pinned(d.server.public_key());
  const PeerKeyPolicy pin_client = PeerKeyPolicy::pinned(d.client.public_key());
  const auto only = [](const char* priority) {
    return [priority](gnutls_session_t s) {
      ASSERT_EQ(gnutls_priority_set_direct(s, priority, nullptr), 0) << priority;
    };
  };
  enum class Outcome { Ok, ClientRefuses, ServerRefuses };
  struct Case {
    const char* name;
    std::shared_ptr<const ClientTlsConfig> client;
    std::shared_ptr<const ServerTlsConfig> server;
    MemoryTlsPair::Tweak tweak;
    Outcome outcome;
  };
  const Case cases[] = {
      {"client pins another key",
       d.client_config(PeerKeyPolicy::pinned(d.stranger.public_key()), true),
       d.server_config(ClientCertMode::required(pin_client)),
       {},
       Outcome::ClientRefuses},
      {"server pins another key",
       d.client_config(pin_server, true),
       d.server_config(ClientCertMode::required(PeerKeyPolicy::pinned(d.stranger.public_key()))),
       {},
       Outcome::ServerRefuses},
      {"required, no client certificate",
       d.client_config(pin_server, false),
       d.server_config(ClientCertMode::required(PeerKeyPolicy::any_key())),
       {},
       Outcome::ServerRefuses},
      {"required any key, certificate",
       d.client_config(pin_server, true),
       d.server_config(ClientCertMode::required(PeerKeyPolicy::any_key())),
       {},
       Outcome::Ok},
      {"disabled, no client certificate",
       d.client_config(pin_server, false),
       d.server_config(ClientCertMode::disabled()),
       {},
       Outcome::Ok},
      {"optional, no client certificate",
       d.client_config(pin_server, false),
       d.server_config(ClientCertMode::optional()),
       {},
       Outcome::Ok},
      {"optional, certificate",
       d.client_config(pin_server, true),
       d.server_config(ClientCertMode::optional()),
       {},
       Outcome::Ok},
      {"any of three",
       d.client_config(PeerKeyPolicy::any_of(
                           {d.stranger.public_key(), d.server.public_key(), d.client.public_key()}),
                       true),
       d.server_config(ClientCertMode::disabled()),
       {},
       Outcome::Ok},
      {"any of empty",
       d.client_config(PeerKeyPolicy::any_of({}), true),
       d.server_config(ClientCertMode::disabled()),
       {},
       Outcome::ClientRefuses},
      {"ALPN mismatch",
       d.client_config(pin_server, true, {"velm-rv/1"}),
       d.server_config(ClientCertMode::disabled()),
       {},
       Outcome::ServerRefuses},
      {"AES-GCM only", d.client_config(pin_server, true),
       d.server_config(ClientCertMode::disabled()),
       only("NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:-GROUP-ALL:"
            "+GROUP-X25519:%DISABLE_TLS13_COMPAT_MODE"),
       Outcome::ServerRefuses},
      {"P-256 only", d.client_config(pin_server, true), d.server_config(ClientCertMode::disabled()),
       only("NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305:-GROUP-ALL:"
            "+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE"),
       Outcome::ServerRefuses},
      {"TLS 1.2 only", d.client_config(pin_server, true),
       d.server_config(ClientCertMode::disabled()), only("NORMAL:-VERS-ALL:+VERS-TLS1.2"),
       Outcome::ServerRefuses},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTlsPair pair(c.client, c.server, kPeerName, c.tweak);
    const auto result = pair.handshake();
    switch (c.outcome) {
      case Outcome::Ok:
        EXPECT_TRUE(result.ok()) << gnutls_strerror(result.client) << " / "
                                 << gnutls_strerror(result.server);
        break;
      case Outcome::ClientRefuses:
        EXPECT_EQ(result.client, GNUTLS_E_CERTIFICATE_ERROR) << gnutls_strerror(result.client);
        EXPECT_NE(result.server, 0);
        break;
      case Outcome::ServerRefuses:
        EXPECT_LT(result.server, 0);
        EXPECT_NE(result.server, GNUTLS_E_AGAIN);
        EXPECT_NE(result.client, 0) << "the client must learn of the refusal";
        break;
    }
  }
}

TEST(TlsHandshake, ClientCertificateSeenOnlyWhenPresented) {
  Devices d;
  const PeerKeyPolicy pin_server = PeerKeyPolicy::pinned(d.server.public_key());
  {
    MemoryTlsPair pair(d.client_config(pin_server, true),
                       d.server_config(ClientCertMode::optional()), kPeerName);
    ASSERT_TRUE(pair.handshake().ok());
    EXPECT_EQ(peer_identity_key(pair.server()), d.client.public_key());
  }
  {
    MemoryTlsPair pair(d.client_config(pin_server, false),
                       d.server_config(ClientCertMode::optional()), kPeerName);
    ASSERT_TRUE(pair.handshake().ok());
    EXPECT_EQ(peer_identity_key(pair.server()), std::nullopt);
  }
  {
    // Disabled: the server never asks, so a client certificate is not even sent.
    MemoryTlsPair pair(d.client_config(pin_server, true),
                       d.server_config(ClientCertMode::disabled()), kPeerName);
    ASSERT_TRUE(pair.handshake().ok());
    EXPECT_EQ(peer_identity_key(pair.server()), std::nullopt);
  }
}

TEST(TlsHandshake, ServerSendingAnIntermediateIsRefusedEvenWithThePinnedKey) {
  Devices d;
  auto provider = crypto_provider();
  ASSERT_TRUE(provider.has_value());
  // The server's own key, issued by another CA whose certificate travels with it.
  const auto leaf = testing::ed25519_certificate_signed_by(
      d.server.public_key(), d.stranger,
      {testing::utc(2000, 1, 1), testing::utc(3000, 1, 1), "server", std::string(kPeerName)});
  const auto ca = testing::ed25519_ca_certificate(d.stranger);
  const SecretBytes<48> server_pkcs8 = identity_pkcs8(d.server);

  gnutls_certificate_credentials_t raw = nullptr;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&raw), 0);
  SharedCredentials credentials(raw, GnutlsCredentials::deleter_type{});
  gnutls_x509_crt_t chain[2] = {};
  GnutlsCrt chain_owners[2];
  for (int i = 0; i < 2; ++i) {
    const auto& der = i == 0 ? leaf : ca;
    ASSERT_EQ(gnutls_x509_crt_init(&chain[i]), 0);
    chain_owners[i].reset(chain[i]);
    const gnutls_datum_t d2{const_cast<unsigned char*>(der.data()),
                            static_cast<unsigned>(der.size())};
    ASSERT_EQ(gnutls_x509_crt_import(chain[i], &d2, GNUTLS_X509_FMT_DER), 0);
  }
  gnutls_x509_privkey_t key = nullptr;
  ASSERT_EQ(gnutls_x509_privkey_init(&key), 0);
  const GnutlsPrivkey key_owner(key);
  const gnutls_datum_t pkcs8{const_cast<std::uint8_t*>(server_pkcs8.data()), 48};
  ASSERT_EQ(gnutls_x509_privkey_import_pkcs8(key, &pkcs8, GNUTLS_X509_FMT_DER, nullptr,
                                             GNUTLS_PKCS_PLAIN),
            0);
  ASSERT_EQ(gnutls_certificate_set_x509_key(raw, chain, 2, key), 0);

  auto server = std::make_shared<const ServerTlsConfig>(*provider, credentials, GNUTLS_CERT_IGNORE,
                                                        nullptr, kSessionAlpn);
  auto client = d.client_config(PeerKeyPolicy::pinned(d.server.public_key()), false);
  MemoryTlsPair pair(client, server, kPeerName);
  const auto result = pair.handshake();
  EXPECT_EQ(result.client, GNUTLS_E_CERTIFICATE_ERROR);
  unsigned count = 0;
  ASSERT_NE(gnutls_certificate_get_peers(pair.client(), &count), nullptr);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(client->check_peer(pair.client()).error(), CertificateError::BadEncoding);
  EXPECT_EQ(peer_identity_key(pair.client()), std::nullopt);  // not exactly one certificate
}

TEST(TlsExporter, EqualOnBothEndsDifferentPerLabelAndConnection) {
  Devices d;
  auto client = d.client_config(PeerKeyPolicy::pinned(d.server.public_key()), true);
  auto server = d.server_config(ClientCertMode::required(PeerKeyPolicy::any_key()));
  MemoryTlsPair first(client, server, kPeerName);

  // Before the handshake nothing can be exported.
  auto early = export_tls_binding(first.client(), kSessionBindingExporterLabel);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "TLS exporter unavailable");

  ASSERT_TRUE(first.handshake().ok());
  MemoryTlsPair second(client, server, kPeerName);
  ASSERT_TRUE(second.handshake().ok());

  auto value = [](gnutls_session_t s, std::string_view label) {
    auto v = export_tls_binding(s, label);
    EXPECT_TRUE(v.has_value());
    return v.value_or(Key32{});
  };
  const Key32 client_session = value(first.client(), kSessionBindingExporterLabel);
  EXPECT_EQ(client_session, value(first.server(), kSessionBindingExporterLabel));
  EXPECT_EQ(value(first.client(), kRegistrationExporterLabel),
            value(first.server(), kRegistrationExporterLabel));
  EXPECT_NE(client_session, value(first.client(), kRegistrationExporterLabel));
  EXPECT_NE(client_session, value(second.client(), kSessionBindingExporterLabel));
  EXPECT_EQ(value(second.client(), kSessionBindingExporterLabel),
            value(second.server(), kSessionBindingExporterLabel));
  EXPECT_NE(client_session, Key32{});
}

TEST(TlsConfig, SettingsOfEachMode) {
  Devices d;
  struct Case {
    ClientCertMode mode;
    gnutls_certificate_request_t request;
    bool has_verifier;
    bool mandatory;
  };
  const Case cases[] = {
      {ClientCertMode::required(PeerKeyPolicy::any_key()), GNUTLS_CERT_REQUIRE, true, true},
      {ClientCertMode::optional(), GNUTLS_CERT_REQUEST, true, false},
      {ClientCertMode::disabled(), GNUTLS_CERT_IGNORE, false, false},
  };
  for (const Case& c : cases) {
    auto server = d.server_config(c.mode);
    EXPECT_EQ(server->client_request(), c.request);
    ASSERT_EQ(server->client_verifier() != nullptr, c.has_verifier);
    if (c.has_verifier) {
      EXPECT_EQ(server->client_verifier()->mandatory(), c.mandatory);
    }
    EXPECT_EQ(server->alpn(), kSessionAlpn);
  }
  const auto optional = d.server_config(ClientCertMode::optional());
  EXPECT_EQ(optional->client_verifier()->policy(), PeerKeyPolicy::any_key());

  auto client =
      d.client_config(PeerKeyPolicy::pinned(d.server.public_key()), false, {"velm-rv/1", "other"});
  EXPECT_TRUE(client->verifier().mandatory());
  EXPECT_FALSE(client->presents_certificate());
  EXPECT_EQ(client->alpn(), (std::vector<std::string>{"velm-rv/1", "other"}));

  auto bad_alpn = client_tls_config(PeerKeyPolicy::any_key(), nullptr, {""});
  ASSERT_FALSE(bad_alpn.has_value());
  EXPECT_EQ(bad_alpn.error().message(),
            "TLS configuration failed: gnutls_alpn_set_protocols: The request is invalid. (-50)");
}

}  // namespace
}  // namespace velm::net
