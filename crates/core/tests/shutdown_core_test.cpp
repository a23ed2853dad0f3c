// The core's shutdown over a real endpoint on loopback with one open connection: sessions are
// told first, the stop flag next (and kept), the endpoint closes only after the linger, and
// the wait for its connections to go is bounded.
#include "velm/core/lib/shutdown_core.hpp"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>

#include "support/fake_session.hpp"
#include "support/quic_loopback.hpp"
#include "velm/core/session/session_handle.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr SessionId kSession = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class ShutdownCore : public net::testing::QuicLoopback {
 protected:
  ShutdownCore() {
    start(server_config(net::ClientCertMode::required(net::PeerKeyPolicy::any_key())));
    core.shared->endpoint = *server;
  }
  ~ShutdownCore() override {
    session.reset();
    core.shared.reset();
    blocking.join();
  }

  // One connection to the core's endpoint, both ends kept open by the fixture.
  void connect() {
    pair = run(connect_pair(
        client_config(net::PeerKeyPolicy::pinned(server_id.public_key()), &client_id)));
  }

  CoreWithChannels make_core() {
    CoreConfig config;
    config.allowed_permissions = default_allowed_permissions();
    return make_test_core_shared(pool_.get_executor(), blocking.get_executor(), std::move(config));
  }

  asio::thread_pool blocking{1};
  CoreWithChannels core{make_core()};
  std::optional<testing::FakeSession> session;
  std::optional<net::testing::ConnectionPair> pair;
};

// What a task watching the stop flag saw at the moment it turned true, and later.
struct Watched {
  std::optional<SessionEndCode> session_told;          // the session's command by then
  std::optional<net::ConnectionError> closed_by_then;  // the connection's close by then
  Clock::time_point closed_at{};
  std::optional<net::ConnectionError> closed;
};

asio::awaitable<Watched> watch(net::WatchReceiver<bool> stop,
                               net::UnboundedReceiver<SessionEndCode>& commands,
                               net::QuicConnection client) {
  Watched seen;
  co_await stop.wait_for([](bool value) { return value; });
  seen.session_told = commands.try_receive();
  seen.closed_by_then = client.close_reason();
  seen.closed = co_await client.closed();
  seen.closed_at = Clock::now();
  co_return seen;
}

TEST_F(ShutdownCore, EndsSessionsThenSetsTheStopFlagThenClosesTheEndpointAfterTheLinger) {
  connect();
  session = testing::register_fake_session(*core.shared, pool_.get_executor(), kSession);
  auto watcher =
      spawn(watch(core.shared->stop_flag->subscribe(), *session->commands, pair->client));

  const auto started = Clock::now();
  const ShutdownReport report =
      run(shutdown_core(core.shared, ShutdownTimings{.linger = 300ms, .idle_limit = 10s}));
  const auto took = Clock::now() - started;
  const Watched seen = wait(std::move(watcher));

  EXPECT_EQ(report.sessions_told, 1u);
  EXPECT_TRUE(report.endpoint_idle);
  EXPECT_EQ(server->connection_count(), 0u);
  EXPECT_GE(took, 300ms);
  // The session had been told before the flag turned, and the connection was still open.
  EXPECT_EQ(seen.session_told, SessionEndCode(proto::SessionEndCode::LocalDisconnect));
  EXPECT_EQ(seen.closed_by_then, std::nullopt);
  // The endpoint closed it with code 0 and "shutdown", not before the linger was over.
  EXPECT_EQ(seen.closed,
            net::ConnectionError(net::ConnectionError::Kind::ApplicationClosed, 0, "shutdown"));
  EXPECT_GE(seen.closed_at - started, 300ms);
  // The flag stays set for a task that starts watching only now.
  EXPECT_TRUE(core.shared->stop_flag->subscribe().borrow());
}

TEST_F(ShutdownCore, GivesUpOnClosingConnectionsAtTheIdleLimitAndSkipsAMissingEndpoint) {
  connect();
  const ShutdownReport cut_short =
      run(shutdown_core(core.shared, ShutdownTimings{.linger = 0ms, .idle_limit = 0ms}));
  EXPECT_EQ(cut_short.sessions_told, 0u);
  EXPECT_FALSE(cut_short.endpoint_idle);
  // The connection still goes, only without the routine waiting for it.
  run(server->wait_endpoint_idle());

  // A core without endpoint: the sessions and the flag only.
  session = testing::register_fake_session(*core.shared, pool_.get_executor(), kSession);
  core.shared->endpoint.reset();
  const auto started = Clock::now();
  const ShutdownReport no_endpoint =
      run(shutdown_core(core.shared, ShutdownTimings{.linger = 50ms, .idle_limit = 0ms}));
  EXPECT_GE(Clock::now() - started, 50ms);
  EXPECT_EQ(no_endpoint.sessions_told, 1u);
  EXPECT_TRUE(no_endpoint.endpoint_idle);
  EXPECT_EQ(session->commands->try_receive(),
            SessionEndCode(proto::SessionEndCode::LocalDisconnect));
}

}  // namespace
}  // namespace velm::core
