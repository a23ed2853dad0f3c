// The acceptor and the incoming connection task on a loopback endpoint that serves sessions as
// the core's does. The controller is a loopback client with its own identity; where a case
// needs a handshake it runs the real controller-side handshake.
#include "velm/core/session/incoming_connection.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/handshake_fixture.hpp"
#include "support/loopback_device.hpp"
#include "support/test_core.hpp"
#include "velm/core/path/local_candidates.hpp"
#include "velm/core/session/handshake_controller.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/net/async/task.hpp"
#include "velm/net/tls/certificate.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::eventually;
using testing::kControllerDeviceId;
using Dialled = velm::expected<net::QuicConnection, net::ConnectionError>;

SessionId session_number(uint8_t n) {
  SessionId id;
  id.fill(0x70);
  id[15] = n;
  return id;
}

// Starts a session connection from `from` to `to`, pinned to `server_key`, presenting
// `identity`'s certificate (none when null).
asio::awaitable<Dialled> dial(const net::QuicEndpoint& from, const UdpEndpoint& to,
                              const net::PublicKey& server_key, const net::IdentityKey* identity) {
  auto tls = net::client_tls_config(net::PeerKeyPolicy::pinned(server_key), identity,
                                    {std::string(kSessionAlpn)})
                 .value();
  auto config =
      net::quic_client_config(std::move(tls), net::kSessionKeepAlive, net::kSessionIdleTimeout)
          .value();
  return from.connect(config, to, net::kPeerName).value().established();
}

asio::awaitable<net::ConnectionError> closed_of(net::QuicConnection connection) {
  return connection.closed();
}

// A client counts as connected once the server confirmed the handshake; a close that this side
// sends at once may overtake that confirmation. Either way: why the connection ended.
asio::awaitable<net::ConnectionError> end_of(Dialled dialled) {
  if (!dialled) co_return dialled.error();
  co_return co_await dialled->closed();
}

class IncomingConnectionTest : public testing::HandshakeFixture {
 protected:
  IncomingConnectionTest() {
    device_.install(*controlled.shared);
    acceptor_.emplace(
        net::spawn_task(runtime.get_executor(), accept_incoming_sessions(controlled.shared)));
  }

  static testing::CoreSetup short_steps() {
    testing::CoreSetup setup;
    setup.timings.handshake_step = 500ms;
    setup.timings.connect.controller_close_wait = 300ms;
    return setup;
  }

  // An offer from the controller with `key`, as the rendezvous handler keeps it; its stop
  // signal's receiver goes to `stop`.
  void add_offer(const SessionId& id, const net::PublicKey& key, Clock::time_point received_at,
                 std::optional<UdpEndpoint> relay = std::nullopt) {
    auto [sender, receiver] = net::make_watch(runtime.get_executor(), false);
    PendingOffer offer;
    offer.received_at = received_at;
    offer.relay_address = relay;
    offer.stop = std::make_shared<net::WatchSender<bool>>(std::move(sender));
    offer.controller_key = key;
    offer.controller_device_id = kControllerDeviceId;
    offer.controller_platform = proto::DevicePlatform::Macos;
    stops.push_back(std::move(receiver));
    auto owner = controlled.shared->pending_offers.insert(id, std::move(offer));
    owner.dismiss();
  }

  std::vector<proto::SessionReport> reports() {
    std::vector<proto::SessionReport> out;
    while (auto message = controlled.outbox.try_receive()) {
      if (message->has_sessionreport()) out.push_back(message->sessionreport());
    }
    return out;
  }

  // The controller's side: dials with `controller`'s identity and runs its handshake.
  velm::expected<ControllerHandshake, SessionError> handshake_from(
      const CoreWithChannels& controller, const SessionId& id, std::optional<std::string> password,
      SharedSessionConnection& connection_out) {
    auto dialled =
        run(dial(client_.endpoint(), device_.address(), controlled.shared->identity->public_key(),
                 controller.shared->identity.get()));
    EXPECT_TRUE(dialled.has_value());
    if (!dialled) return velm::unexpected(SessionError(SessionError::Closed{}));
    connection_out = make_quic_session_connection(std::move(*dialled));
    OutgoingSession session{id, controlled.shared->identity->public_key(), kControllerDeviceId,
                            std::move(password),
                            testing::permissions_of(true, true, false, false, false, false, false)};
    return run(handshake_controller(controller.shared, connection_out, std::move(session)));
  }

  CoreWithChannels controlled = make_core(short_steps());
  CoreWithChannels controller = make_core();
  testing::LoopbackDevice device_{runtime.get_executor(), controlled.shared->identity.get()};
  testing::LoopbackDevice client_{runtime.get_executor()};
  std::optional<net::TaskHandle> acceptor_;
  std::vector<net::WatchReceiver<bool>> stops;
};

TEST_F(IncomingConnectionTest, WithoutPendingOfferTheTransportRefuses) {
  const Dialled dialled =
      run(dial(client_.endpoint(), device_.address(), controlled.shared->identity->public_key(),
               controller.shared->identity.get()));
  ASSERT_FALSE(dialled.has_value());
  EXPECT_EQ(dialled.error().kind(), net::ConnectionError::Kind::TransportClosed);
  EXPECT_EQ(dialled.error().message(), "aborted by peer: connection refused");
  EXPECT_TRUE(reports().empty());
}

TEST_F(IncomingConnectionTest, UnknownControllerIsTurnedAwayAndTheOfferStaysForTheRightOne) {
  const SessionId id = session_number(1);
  add_offer(id, controller.shared->identity->public_key(), Clock::now());
  const auto stranger = make_core();

  Dialled wrong =
      run(dial(client_.endpoint(), device_.address(), controlled.shared->identity->public_key(),
               stranger.shared->identity.get()));
  const net::ConnectionError why = run(end_of(std::move(wrong)));
  EXPECT_EQ(why.kind(), net::ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(why.code(), 3u);
  EXPECT_EQ(why.reason(), "unexpected controller");
  EXPECT_EQ(controlled.shared->pending_offers.size(), 1u);
  EXPECT_TRUE(reports().empty());

  // The announced controller still claims it. It opens no stream, so the handshake runs out of
  // time and the connection closes with the time-out's code.
  const Dialled right =
      run(dial(client_.endpoint(), device_.address(), controlled.shared->identity->public_key(),
               controller.shared->identity.get()));
  ASSERT_TRUE(right.has_value());
  const net::ConnectionError closed = run(closed_of(*right));
  EXPECT_EQ(closed.kind(), net::ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(closed.code(), 4u);
  EXPECT_EQ(controlled.shared->pending_offers.size(), 0u);
  EXPECT_TRUE(stops.back().borrow()) << "the claimed offer's attempt was not stopped";
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event(), static_cast<int32_t>(SessionReportKind::PathChosen));
  EXPECT_EQ(sent[0].session_id(), std::string(id.begin(), id.end()));
  EXPECT_EQ(sent[0].path(), proto::PathKind::DirectLan);
}

TEST_F(IncomingConnectionTest, NewestOfferOfTheControllerIsClaimed) {
  const SessionId older = session_number(2);
  const SessionId newer = session_number(3);
  const SessionId other = session_number(4);
  const auto now = Clock::now();
  const auto stranger = make_core();
  add_offer(older, controller.shared->identity->public_key(), now - 2s);
  add_offer(newer, controller.shared->identity->public_key(), now - 1s);
  add_offer(other, stranger.shared->identity->public_key(), now);

  const Dialled dialled =
      run(dial(client_.endpoint(), device_.address(), controlled.shared->identity->public_key(),
               controller.shared->identity.get()));
  ASSERT_TRUE(dialled.has_value());
  ASSERT_TRUE(eventually([&] { return controlled.shared->pending_offers.size() == 2; }));
  EXPECT_TRUE(controlled.shared->pending_offers.contains(older));
  EXPECT_FALSE(controlled.shared->pending_offers.contains(newer));
  EXPECT_TRUE(controlled.shared->pending_offers.contains(other));
  (void)run(closed_of(*dialled));
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].session_id(), std::string(newer.begin(), newer.end()));
}

TEST_F(IncomingConnectionTest, ConnectionFromTheOffersRelayAddressIsARelaySession) {
  const SessionId id = session_number(5);
  add_offer(id, controller.shared->identity->public_key(), Clock::now(), client_.address());
  const Dialled dialled =
      run(dial(client_.endpoint(), device_.address(), controlled.shared->identity->public_key(),
               controller.shared->identity.get()));
  ASSERT_TRUE(dialled.has_value());
  (void)run(closed_of(*dialled));
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path(), proto::PathKind::RelayUdp);
}

TEST_F(IncomingConnectionTest, WrongPasswordReportsNotStartedAndClosesWithCodeOne) {
  const SessionId id = session_number(6);
  add_offer(id, controller.shared->identity->public_key(), Clock::now());
  PathCheckEntry checks =
      device_.router()->register_path_checks(id, std::vector<uint8_t>(32, 0x19));
  SharedSessionConnection connection;
  const auto handshake = handshake_from(controller, id, "not the password", connection);
  ASSERT_FALSE(handshake.has_value());
  const auto* refused = handshake.error().get_if<SessionError::Auth>();
  ASSERT_NE(refused, nullptr) << handshake.error().debug();
  EXPECT_EQ(refused->result.failure_reason(), proto::AuthFailureReason::WrongPassword);

  // The controller does not close; this side does after its wait.
  const auto before = Clock::now();
  const net::ConnectionError closed = run(connection->closed());
  EXPECT_GE(Clock::now() - before, 200ms);
  EXPECT_EQ(closed.kind(), net::ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(closed.code(), 1u);

  const auto sent = reports();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].event(), static_cast<int32_t>(SessionReportKind::PathChosen));
  EXPECT_EQ(sent[1].event(), static_cast<int32_t>(SessionReportKind::AuthFailed));
  EXPECT_EQ(sent[1].end_reason(), proto::SessionEndCode::AuthFailed);
  EXPECT_EQ(device_.router()->path_check_count(), 0u);
  EXPECT_TRUE(stops.back().borrow());
  EXPECT_EQ(controlled.shared->pending_offers.size(), 0u);
  EXPECT_EQ(controlled.shared->limiter.lock()->peer_record_count(), 1u);
}

TEST_F(IncomingConnectionTest, RightPasswordStartsTheControlledSession) {
  const SessionId id = session_number(7);
  add_offer(id, controller.shared->identity->public_key(), Clock::now());
  PathCheckEntry checks =
      device_.router()->register_path_checks(id, std::vector<uint8_t>(32, 0x19));
  SharedSessionConnection connection;
  const auto handshake =
      handshake_from(controller, id, testing::test_passwords().permanent_text, connection);
  ASSERT_TRUE(handshake.has_value()) << handshake.error().debug();

  std::shared_ptr<SessionHandle> handle;
  ASSERT_TRUE(
      eventually([&] { return (handle = find_session(*controlled.shared, id)) != nullptr; }));
  const SessionSnapshot snapshot = snapshot_session(*handle);
  EXPECT_EQ(snapshot.role, proto::PeerRole::Controlled);
  EXPECT_EQ(snapshot.peer_id, kControllerDeviceId);
  EXPECT_EQ(snapshot.peer_platform, proto::DevicePlatform::Macos);
  EXPECT_EQ(snapshot.peer_name, "test device");
  EXPECT_EQ(snapshot.sas, handshake->sas);
  EXPECT_EQ(snapshot.path, proto::PathKind::DirectLan);
  EXPECT_TRUE(snapshot.by_password);
  EXPECT_TRUE(snapshot.permissions.control());
  EXPECT_EQ(device_.router()->path_check_count(), 0u);
  EXPECT_TRUE(stops.back().borrow());

  // The session is registered a moment before its Started report is queued.
  std::vector<proto::SessionReport> sent;
  EXPECT_TRUE(eventually([&] {
    for (auto& report : reports()) sent.push_back(std::move(report));
    return sent.size() >= 2;
  }));
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].event(), static_cast<int32_t>(SessionReportKind::PathChosen));
  EXPECT_EQ(sent[1].event(), static_cast<int32_t>(SessionReportKind::Started));
  request_session_end(*handle, proto::SessionEndCode::LocalDisconnect);
  EXPECT_TRUE(eventually([&] { return session_has_ended(*handle); }));
}

TEST_F(IncomingConnectionTest, ControllerWithoutCertificateIsTurnedAway) {
  // An endpoint that lets clients connect without a certificate, so the task sees none.
  CoreWithChannels open = make_core(short_steps());
  testing::LoopbackDevice lenient(runtime.get_executor(), open.shared->identity.get(),
                                  net::ClientCertMode::optional());
  lenient.install(*open.shared);
  net::ScopedTask accepting(
      net::spawn_task(runtime.get_executor(), accept_incoming_sessions(open.shared)));
  auto owner = open.shared->pending_offers.insert(session_number(8), PendingOffer{});

  Dialled dialled = run(
      dial(client_.endpoint(), lenient.address(), open.shared->identity->public_key(), nullptr));
  const net::ConnectionError why = run(end_of(std::move(dialled)));
  EXPECT_EQ(why.kind(), net::ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(why.code(), 3u);
  EXPECT_EQ(why.reason(), "no client certificate");
  EXPECT_EQ(open.shared->pending_offers.size(), 1u);
}

}  // namespace
}  // namespace velm::core
