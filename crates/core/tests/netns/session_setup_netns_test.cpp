// Session set-up where the whole machine is involved: a started core's acceptor, and the host
// candidates of a connect request. The core reads every interface, so these run only in a
// network namespace of their own (run_in_netns.sh); elsewhere they skip.
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "netns/netns_guard.hpp"
#include "support/loopback_device.hpp"
#include "support/temp_dir.hpp"
#include "velm/core/lib/shutdown_core.hpp"
#include "velm/core/lib/start_core.hpp"
#include "velm/core/session/outgoing_connection.hpp"
#include "velm/net/async/task.hpp"
#include "velm/net/tls/certificate.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using testing::in_own_network_namespace;
using Dialled = velm::expected<net::QuicConnection, net::ConnectionError>;

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

template <class T>
T run_on(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  auto future = asio::co_spawn(executor, wrapped(std::move(task)), asio::use_future);
  if (future.wait_for(20s) != std::future_status::ready) std::abort();
  return std::move(*future.get());
}

// A session connection to `to` pinned to `server_key` with `identity`'s certificate; and why it
// ended (a close sent at once may overtake the handshake's confirmation).
asio::awaitable<net::ConnectionError> dial_and_wait_for_close(net::QuicEndpoint from,
                                                              UdpEndpoint to,
                                                              net::PublicKey server_key,
                                                              const net::IdentityKey* identity) {
  auto tls = net::client_tls_config(net::PeerKeyPolicy::pinned(server_key), identity,
                                    {std::string(kSessionAlpn)})
                 .value();
  auto config =
      net::quic_client_config(std::move(tls), net::kSessionKeepAlive, net::kSessionIdleTimeout)
          .value();
  auto connecting = from.connect(config, to, net::kPeerName).value();
  Dialled dialled = co_await connecting.established();
  if (!dialled) co_return dialled.error();
  co_return co_await dialled->closed();
}

asio::awaitable<void> connect_and_forget(std::shared_ptr<CoreShared> core, bool relay_only) {
  auto connect =
      connect_outgoing(std::move(core), 7, std::nullopt, proto::Permissions{}, relay_only);
  (void)co_await std::move(connect);
}

class SessionSetupNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_own_network_namespace()) GTEST_SKIP() << "runs only through run_in_netns.sh";
  }
};

TEST_F(SessionSetupNetns, StartedCoreAcceptsOnlyAnnouncedControllers) {
  // A loopback port where no rendezvous service answers.
  asio::io_context context;
  asio::ip::udp::socket held(context, UdpEndpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  net::testing::TempDir dir;
  CoreConfig config;
  config.data_dir = dir.path() / "core";
  config.server = "127.0.0.1:" + std::to_string(held.local_endpoint().port());
  config.bind_address = UdpEndpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  config.allowed_permissions = default_allowed_permissions();
  CoreRuntime runtime;
  auto started = start_core_blocking(runtime, std::move(config));
  ASSERT_TRUE(started) << started.error().message();
  CoreShared& core = *started->shared;
  const UdpEndpoint address = core.socket->demux_local_addr().value();

  asio::thread_pool pool{2};
  const auto controller = net::generate_identity().value();
  {
    testing::LoopbackDevice client(pool.get_executor());
    // No offer pending: the transport refuses at once.
    const net::ConnectionError refused = run_on(
        pool.get_executor(), dial_and_wait_for_close(client.endpoint(), address,
                                                     core.identity->public_key(), &controller));
    EXPECT_EQ(refused.message(), "aborted by peer: connection refused");

    // An offer for another controller: this one is turned away, the offer stays.
    PendingOffer offer;
    offer.received_at = std::chrono::steady_clock::now();
    offer.controller_key = net::generate_identity().value().public_key();
    SessionId id;
    id.fill(0x33);
    core.pending_offers.insert(id, std::move(offer)).dismiss();
    const net::ConnectionError turned_away = run_on(
        pool.get_executor(), dial_and_wait_for_close(client.endpoint(), address,
                                                     core.identity->public_key(), &controller));
    EXPECT_EQ(turned_away.kind(), net::ConnectionError::Kind::ApplicationClosed);
    EXPECT_EQ(turned_away.code(), 3u);
    EXPECT_EQ(turned_away.reason(), "unexpected controller");
    EXPECT_EQ(core.pending_offers.size(), 1u);
  }

  auto shared = std::move(started->shared);
  asio::co_spawn(runtime.executor(),
                 shutdown_core(shared, ShutdownTimings{.linger = 0ms, .idle_limit = 0ms}),
                 asio::use_future)
      .get();
  auto endpoint = *shared->endpoint;
  asio::co_spawn(runtime.executor(), endpoint.stop(), asio::use_future).get();
  shared->socket->close();
}

TEST_F(SessionSetupNetns, ConnectRequestOffersHostCandidatesUnlessRelayOnly) {
  // An interface with a private address; the pair is removed again at the end.
  sh("ip link add eth5 type veth peer name eth6");
  struct Cleanup {
    ~Cleanup() { (void)std::system("ip link del eth5 2>/dev/null"); }
  } cleanup;
  sh("ip addr add 10.66.0.1/24 dev eth5");
  sh("ip link set eth5 up");
  sh("ip link set eth6 up");

  asio::thread_pool runtime{4};
  testing::LoopbackDevice here(runtime.get_executor());
  for (const bool relay_only : {false, true}) {
    SCOPED_TRACE(relay_only ? "relay-only" : "with candidates");
    auto core = make_test_core_shared(runtime.get_executor(), runtime.get_executor(), CoreConfig{});
    core.shared->identity =
        std::make_shared<const net::IdentityKey>(net::generate_identity().value());
    core.shared->registration->send(Registration{{}, 42});
    here.install(*core.shared);
    net::ScopedTask connecting(
        net::spawn_task(runtime.get_executor(), connect_and_forget(core.shared, relay_only)));

    std::optional<proto::ConnectRequest> request;
    for (int i = 0; i < 5000 && !request; ++i) {
      if (auto message = core.outbox.try_receive(); message && message->has_connectrequest()) {
        request = message->connectrequest();
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->relay_only(), relay_only);
    bool offered = false;
    for (const proto::Candidate& c : request->candidates()) {
      offered |= c.address().ip() == std::string("\x0a\x42\x00\x01", 4) &&
                 c.address().port() == here.address().port();
    }
    EXPECT_EQ(offered, !relay_only);
    if (relay_only) {
      EXPECT_EQ(request->candidates_size(), 0);
    }
    // The connect is abandoned here; it leaves no waiter behind.
  }
}

}  // namespace
}  // namespace velm::core
