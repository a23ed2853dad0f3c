#include "velm/net/quic/quic_config.hpp"

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include "support/test_certificates.hpp"

namespace velm::net {
namespace {

using namespace std::chrono_literals;

TEST(QuicTransportConfig, IdleTimeoutInWholeMillisecondsWithinVarintRange) {
  struct Case {
    std::chrono::milliseconds keep_alive;
    std::chrono::milliseconds idle;
    std::optional<std::uint64_t> idle_ms;
  };
  const std::int64_t limit = std::int64_t{1} << 62;
  const Case cases[] = {
      {kSessionKeepAlive, kSessionIdleTimeout, 15'000},
      {kRendezvousKeepAlive, kRendezvousIdleTimeout, 45'000},
      {0ms, 0ms, 0},
      {2s, std::chrono::milliseconds(limit - 1), static_cast<std::uint64_t>(limit - 1)},
      {2s, std::chrono::milliseconds(limit), std::nullopt},
      {2s, std::chrono::milliseconds::max(), std::nullopt},
      {2s, -1ms, std::nullopt},
      {-1ms, 15s, std::nullopt},
  };
  for (const Case& c : cases) {
    auto config = quic_transport_config(c.keep_alive, c.idle);
    if (!c.idle_ms) {
      ASSERT_FALSE(config.has_value()) << c.idle.count();
      EXPECT_EQ(config.error().message(),
                "TLS configuration is not usable for QUIC: idle timeout out of range");
      continue;
    }
    ASSERT_TRUE(config.has_value()) << c.idle.count();
    EXPECT_EQ(config->max_idle_timeout_ms, *c.idle_ms);
    EXPECT_EQ(config->keep_alive_interval, c.keep_alive);
    // Everything else is fixed.
    EXPECT_TRUE(config->datagrams_enabled);
    EXPECT_EQ(config->datagram_receive_buffer, 8u * 1024 * 1024);
    EXPECT_EQ(config->datagram_send_buffer, 8u * 1024 * 1024);
    EXPECT_EQ(config->max_concurrent_bidi_streams, 100u);
    EXPECT_EQ(config->max_concurrent_uni_streams, 100u);
    EXPECT_EQ(config->stream_receive_window, 1'250'000u);
    EXPECT_EQ(config->initial_mtu, 1200u);
  }
}

TEST(QuicConfig, ClientAndServerCarryTlsSuiteAndTransport) {
  const IdentityKey device = testing::fresh_identity();
  auto tls_client =
      client_tls_config(PeerKeyPolicy::pinned(device.public_key()), &device, {"velm-session/1"});
  auto tls_server = server_tls_config(device, {"velm-session/1"},
                                      ClientCertMode::required(PeerKeyPolicy::any_key()));
  ASSERT_TRUE(tls_client && tls_server);

  auto client = quic_client_config(*tls_client, kSessionKeepAlive, kSessionIdleTimeout);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_EQ(client->tls, *tls_client);
  EXPECT_EQ(client->initial_suite.name, "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(client->initial_suite.aead, GNUTLS_CIPHER_AES_128_GCM);
  EXPECT_EQ(client->transport.max_idle_timeout_ms, 15'000u);

  auto server = quic_server_config(*tls_server, kRendezvousKeepAlive, kRendezvousIdleTimeout);
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->transport.keep_alive_interval, 15s);
  EXPECT_EQ(server->transport.max_idle_timeout_ms, 45'000u);

  auto bad = quic_server_config(*tls_server, 2s, std::chrono::milliseconds::max());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), QuicSetupError(QuicSetupError::Quic{"idle timeout out of range"}));
  auto missing = quic_client_config(nullptr, 2s, 15s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "TLS configuration is not usable for QUIC: no TLS configuration");
}

TEST(QuicConfig, EndpointNeverLetsPeersGreaseTheFixedBit) {
  const EndpointConfig config = base_transport_config();
  EXPECT_FALSE(config.allow_grease_quic_bit);
  EXPECT_EQ(config.max_udp_payload_size, 1472u);
  EXPECT_EQ(config.supported_versions,
            (std::vector<std::uint32_t>{1, 0xff00001d, 0xff00001e, 0xff00001f, 0xff000020,
                                        0xff000021, 0xff000022}));
}

TEST(QuicSetupError, DisplayTexts) {
  struct Case {
    QuicSetupError error;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {QuicSetupError::Crypto{CryptoError::Malformed{"QUIC initial cipher suite"}},
       "malformed QUIC initial cipher suite", "Crypto(Malformed(\"QUIC initial cipher suite\"))"},
      {QuicSetupError::Quic{"idle timeout out of range"},
       "TLS configuration is not usable for QUIC: idle timeout out of range",
       "Quic(\"idle timeout out of range\")"},
      {QuicSetupError::Exporter{}, "TLS exporter unavailable", "Exporter"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(format_quic_setup_error(c.error), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace velm::net
