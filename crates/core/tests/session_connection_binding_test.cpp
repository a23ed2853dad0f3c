// The session binding and verification text over session connections on real loopback QUIC. Checks
// run outside the coroutines (GCC 12 cannot compile gtest's comparison macros inside them).
#include "velm/core/session/session_connection_binding.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/quic_loopback.hpp"
#include "velm/core/auth/labels.hpp"

namespace velm::core {
namespace {

using net::testing::QuicLoopback;

struct Seen {
  std::optional<velm::expected<SessionBinding, SessionError>> client_binding, server_binding;
  std::optional<velm::expected<std::string, SessionError>> client_text, server_text;
};

TEST_F(QuicLoopback, VerificationTextEqualAtBothEndsAndDifferentPerConnection) {
  start(server_config(
      net::ClientCertMode::required(net::PeerKeyPolicy::pinned(client_id.public_key()))));
  const auto config = client_config(net::PeerKeyPolicy::pinned(server_id.public_key()), &client_id);
  const auto seen = run([&]() -> asio::awaitable<std::vector<Seen>> {
    std::vector<Seen> out;
    for (int i = 0; i < 4; ++i) {
      auto pair = co_await connect_pair(config);
      const auto client = make_quic_session_connection(pair.client);
      const auto server = make_quic_session_connection(pair.server);
      Seen s;
      s.client_binding = co_await export_session_binding(*client);
      s.server_binding = co_await export_session_binding(*server);
      s.client_text = co_await compute_sas_text(*client);
      s.server_text = co_await compute_sas_text(*server);
      out.push_back(std::move(s));
      pair.client.close(0, "done");
      co_await pair.server.closed();
    }
    co_return out;
  }());

  ASSERT_EQ(seen.size(), 4u);
  std::vector<SessionBinding> bindings;
  for (const Seen& s : seen) {
    ASSERT_TRUE(s.client_binding && *s.client_binding) << s.client_binding->error().debug();
    ASSERT_TRUE(s.server_binding && *s.server_binding) << s.server_binding->error().debug();
    ASSERT_TRUE(s.client_text && *s.client_text);
    ASSERT_TRUE(s.server_text && *s.server_text);
    EXPECT_EQ(**s.client_binding, **s.server_binding);
    EXPECT_EQ(**s.client_text, **s.server_text);
    EXPECT_EQ(**s.client_text, format_sas(derive_sas(**s.client_binding).value()));
    ASSERT_EQ(s.client_text->value().size(), 7u);
    EXPECT_EQ(s.client_text->value()[3], ' ');
    for (const SessionBinding& earlier : bindings) EXPECT_NE(earlier, **s.client_binding);
    bindings.push_back(**s.client_binding);
  }
}

}  // namespace
}  // namespace velm::core
