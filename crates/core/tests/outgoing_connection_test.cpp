// connect_outgoing against a scripted rendezvous side: the test reads the ConnectRequest from
// the core's outbox and answers through connect_waiters, as the rendezvous client would. The
// peer is a loopback device whose router answers the checks and whose endpoint, where a case
// needs one, runs the real controlled-side handshake.
#include "velm/core/session/outgoing_connection.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/connect_error_print.hpp"
#include "support/handshake_fixture.hpp"
#include "support/loopback_device.hpp"
#include "support/loopback_peer.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_core.hpp"
#include "velm/core/session/handshake_controlled.hpp"
#include "velm/net/async/sleep.hpp"
#include "velm/net/async/task.hpp"
#include "velm/net/quic/socket_address.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::eventually;
using E = OutgoingConnectError;
using Result = velm::expected<std::shared_ptr<SessionHandle>, OutgoingConnectError>;
using testing::kControllerDeviceId;

constexpr uint64_t kTarget = 555'000'111;
const std::string kCheckKey(32, '\x19');

std::string bytes_of(const SessionId& id) { return std::string(id.begin(), id.end()); }

SessionId session_number(uint8_t n) {
  SessionId id;
  id.fill(0x40);
  id[15] = n;
  return id;
}

proto::ConnectResponse offer_response(const std::string& session_id,
                                      std::optional<std::string> peer_key,
                                      const std::vector<UdpEndpoint>& candidates,
                                      int32_t platform = proto::DevicePlatform::Linux) {
  proto::ConnectResponse response;
  proto::PeerOffer& offer = *response.mutable_offer();
  offer.set_session_id(session_id);
  if (peer_key) offer.mutable_peer_key()->set_ed25519(*peer_key);
  for (const UdpEndpoint& address : candidates) {
    proto::Candidate& c = *offer.add_peer_candidates();
    c.set_kind(proto::CandidateKind::Host);
    *c.mutable_address() = net::ip_to_bytes(address);
    c.set_priority(100);
  }
  offer.set_check_key(kCheckKey);
  offer.set_peer_platform(static_cast<proto::DevicePlatform::Value>(platform));
  return response;
}

std::string key_bytes(const net::IdentityKey& identity) {
  return std::string(identity.public_key().begin(), identity.public_key().end());
}

class OutgoingConnectTest : public testing::HandshakeFixture {
 protected:
  struct Connect {
    net::TaskHandle task;
    std::future<Result> result;
  };

  OutgoingConnectTest() { here_.install(*controller.shared); }

  // A connecting core on this fixture's transport, registered as kControllerDeviceId, with the
  // fixture's connect timings.
  CoreWithChannels make_controller(bool config_relay_only = false) {
    CoreConfig config;
    config.allowed_permissions = default_allowed_permissions();
    config.device_info.set_device_name("controller");
    config.relay_only = config_relay_only;
    CoreTimings core_timings;
    core_timings.connect = timings;
    auto core = make_test_core_shared(runtime.get_executor(), blocking.get_executor(),
                                      std::move(config), core_timings);
    core.shared->identity =
        std::make_shared<const net::IdentityKey>(net::generate_identity().value());
    core.shared->registration->send(Registration{{}, kControllerDeviceId});
    return core;
  }

  // Replaces the controller by one with the current `timings`, on the same transport.
  void renew_controller() {
    controller = make_controller();
    here_.install(*controller.shared);
  }

  Connect start_connect(std::optional<std::string> password = std::nullopt,
                        proto::Permissions requested = testing::permissions_of(true, true, false,
                                                                               false, false, false,
                                                                               false),
                        bool relay_only = true) {
    return start_connect_on(controller.shared, std::move(password), std::move(requested),
                            relay_only);
  }

  Connect start_connect_on(std::shared_ptr<CoreShared> core, std::optional<std::string> password,
                           proto::Permissions requested, bool relay_only) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto result = promise->get_future();
    auto run = [](std::shared_ptr<std::promise<Result>> p, std::shared_ptr<CoreShared> c,
                  std::optional<std::string> pw, proto::Permissions r,
                  bool relay) -> asio::awaitable<void> {
      auto connecting = connect_outgoing(std::move(c), kTarget, std::move(pw), std::move(r), relay);
      Result outcome = co_await std::move(connecting);
      p->set_value(std::move(outcome));
    };
    auto task = net::spawn_task(
        runtime.get_executor(),
        run(promise, std::move(core), std::move(password), std::move(requested), relay_only));
    return Connect{task, std::move(result)};
  }

  static Result result_of(Connect& connect) {
    if (connect.result.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "connect_outgoing did not finish";
      std::abort();
    }
    return connect.result.get();
  }

  // The next ConnectRequest on `outbox`; other messages are kept in `other_messages`.
  proto::ConnectRequest next_request(net::UnboundedReceiver<proto::ClientMessage>& outbox) {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      if (auto message = outbox.try_receive()) {
        if (message->has_connectrequest()) return message->connectrequest();
        other_messages.push_back(std::move(*message));
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    ADD_FAILURE() << "no ConnectRequest was queued";
    return {};
  }
  proto::ConnectRequest next_request() { return next_request(controller.outbox); }

  void answer(uint64_t request_id, proto::ConnectResponse response) {
    auto waiter = controller.shared->connect_waiters.take(request_id);
    ASSERT_TRUE(waiter.has_value()) << "no waiter for the request";
    EXPECT_TRUE(waiter->send(std::move(response)));
  }

  // Everything queued on the controller's outbox since the last call.
  std::vector<proto::ClientMessage> drain_outbox() {
    std::vector<proto::ClientMessage> messages = std::move(other_messages);
    other_messages.clear();
    while (auto message = controller.outbox.try_receive()) messages.push_back(std::move(*message));
    return messages;
  }

  static std::vector<int32_t> report_events(const std::vector<proto::ClientMessage>& messages) {
    std::vector<int32_t> events;
    for (const auto& m : messages) {
      if (m.has_sessionreport()) events.push_back(m.sessionreport().event());
    }
    return events;
  }

  static size_t finished_count(const std::vector<proto::ClientMessage>& messages,
                               const SessionId& id) {
    size_t n = 0;
    for (const auto& m : messages) {
      if (m.has_connectfinished() && m.connectfinished().session_id() == bytes_of(id)) ++n;
    }
    return n;
  }

  // Nothing of the connect is left: no waiter, no router entry, no alias mapping.
  void expect_nothing_left() {
    EXPECT_EQ(controller.shared->connect_waiters.size(), 0u);
    EXPECT_TRUE(eventually([&] { return here_.router()->path_check_count() == 0; }))
        << "a router entry stayed";
    EXPECT_TRUE(eventually([&] { return here_.socket()->outbound_snapshot().empty(); }))
        << "an alias mapping stayed";
    EXPECT_TRUE(here_.socket()->inbound_snapshot().empty());
  }

  // A test that changes them calls renew_controller() before connecting.
  ConnectTimings timings = [] {
    ConnectTimings t;
    t.session.alias_release = 200ms;
    return t;
  }();
  CoreWithChannels controller = make_controller();
  // A connection abandoned on its way up keeps its alias until the endpoint gives it up.
  testing::LoopbackDevice here_{runtime.get_executor(), nullptr,
                                net::ClientCertMode::required(net::PeerKeyPolicy::any_key()),
                                net::EndpointLimits{.handshake_timeout = 1000ms}};
  std::vector<proto::ClientMessage> other_messages;
};

TEST_F(OutgoingConnectTest, NotRegisteredFailsAtOnceAndQueuesNothing) {
  controller.shared->registration->send(std::nullopt);
  Connect connect = start_connect();
  const Result result = result_of(connect);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), E(E::NotRegistered{}));
  EXPECT_TRUE(drain_outbox().empty());
  EXPECT_EQ(controller.shared->connect_waiters.size(), 0u);
}

TEST_F(OutgoingConnectTest, RequestNamesTargetPurposeAndRelayOnly) {
  struct Case {
    std::string name;
    bool argument;
    bool configured;
    bool control;
    proto::SessionPurpose::Value purpose;
  };
  const std::vector<Case> cases = {
      {"relay-only by the call, with control", true, false, true,
       proto::SessionPurpose::RemoteControl},
      {"relay-only by the call, view only", true, false, false, proto::SessionPurpose::ViewOnly},
      {"relay-only by the configuration", false, true, true, proto::SessionPurpose::RemoteControl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreWithChannels core = make_controller(c.configured);
    here_.install(*core.shared);
    Connect connect = start_connect_on(
        core.shared, std::nullopt,
        testing::permissions_of(true, c.control, false, false, false, false, false), c.argument);
    const proto::ConnectRequest request = next_request(core.outbox);
    EXPECT_NE(request.request_id(), 0u);
    EXPECT_EQ(request.target_device_id(), kTarget);
    EXPECT_TRUE(request.relay_only());
    EXPECT_EQ(request.candidates_size(), 0);
    EXPECT_EQ(request.purpose(), c.purpose);
    EXPECT_EQ(request.nat_mapping(), proto::NatMapping::Unspecified);
    auto waiter = core.shared->connect_waiters.take(request.request_id());
    ASSERT_TRUE(waiter.has_value());
    proto::ConnectResponse refused;
    refused.mutable_error()->set_reason(proto::ConnectErrorReason::TargetOffline);
    waiter->send(refused);
    EXPECT_FALSE(result_of(connect).has_value());
    core.shared->stop_flag->send(true);
  }
}

TEST_F(OutgoingConnectTest, ServiceAnswersWithoutOfferEndTheConnect) {
  auto refusal = [](int32_t reason, uint32_t retry_after_ms) {
    proto::ConnectResponse response;
    response.mutable_error()->set_reason(static_cast<proto::ConnectErrorReason::Value>(reason));
    response.mutable_error()->set_retry_after_ms(retry_after_ms);
    return response;
  };
  struct Case {
    std::string name;
    std::optional<proto::ConnectResponse> response;  // none: the answer is let go unanswered
    OutgoingConnectError expected;
  };
  const std::vector<Case> cases = {
      {"reason past the enumeration", refusal(12, 2500),
       E::Refused{proto::ConnectErrorReason::Unspecified, 2500ms}},
      {"target offline", refusal(proto::ConnectErrorReason::TargetOffline, 0),
       E::Refused{proto::ConnectErrorReason::TargetOffline, 0ms}},
      {"no result", proto::ConnectResponse{}, E::Failed{"empty answer from the service"}},
      {"answer let go", std::nullopt, E::NotRegistered{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect connect = start_connect();
    const uint64_t id = next_request().request_id();
    if (c.response) {
      answer(id, *c.response);
    } else {
      ASSERT_TRUE(controller.shared->connect_waiters.take(id).has_value());
    }
    const Result result = result_of(connect);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(controller.shared->connect_waiters.size(), 0u);
    EXPECT_TRUE(drain_outbox().empty()) << "something was sent after the answer";
  }
}

TEST_F(OutgoingConnectTest, NoAnswerInTimeIsTimeoutAndTheLateAnswerFindsNoWaiter) {
  timings.answer_wait = 200ms;
  renew_controller();
  const auto begin = Clock::now();
  Connect connect = start_connect();
  const uint64_t id = next_request().request_id();
  const Result result = result_of(connect);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), E(E::Timeout{}));
  EXPECT_GE(Clock::now() - begin, 200ms);
  EXPECT_FALSE(controller.shared->connect_waiters.take(id).has_value());
}

TEST_F(OutgoingConnectTest, BadOfferFailsBeforeAnyCheckIsSent) {
  testing::LoopbackPeer peer;
  const std::string key(32, '\x2a');
  struct Case {
    std::string name;
    proto::ConnectResponse offer;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"15-byte session ID", offer_response(std::string(15, '\x01'), key, {peer.address()}),
       "bad session ID"},
      {"31-byte peer key",
       offer_response(bytes_of(session_number(1)), std::string(31, '\x2a'), {peer.address()}),
       "offer without a peer key"},
      {"no peer key", offer_response(bytes_of(session_number(1)), std::nullopt, {peer.address()}),
       "offer without a peer key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect connect = start_connect();
    answer(next_request().request_id(), c.offer);
    const Result result = result_of(connect);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), E(E::Failed{c.text}));
    EXPECT_EQ(here_.router()->path_check_count(), 0u);
    EXPECT_FALSE(peer.receive(300ms).has_value()) << "a check went out";
    EXPECT_TRUE(drain_outbox().empty());
  }
}

TEST_F(OutgoingConnectTest, NoPathStopsTheAttemptAndTellsTheService) {
  timings.path_choice = 300ms;
  renew_controller();
  testing::LoopbackPeer silent_peer;
  const SessionId session = session_number(2);
  Connect connect = start_connect();
  answer(next_request().request_id(),
         offer_response(bytes_of(session), key_bytes(*controller.shared->identity),
                        {silent_peer.address()}));
  const Result result = result_of(connect);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), E(E::NoPath{}));
  const auto messages = drain_outbox();
  EXPECT_EQ(finished_count(messages, session), 1u);
  EXPECT_TRUE(report_events(messages).empty());
  EXPECT_EQ(here_.router()->path_check_count(), 0u);
  EXPECT_TRUE(here_.socket()->outbound_snapshot().empty()) << "an alias without a path";

  // The checks stop with the attempt: the 350 ms and 750 ms ones never leave.
  while (silent_peer.receive(100ms)) {
  }
  EXPECT_FALSE(silent_peer.receive(700ms).has_value()) << "checks went on after no path";
}

TEST_F(OutgoingConnectTest, ConnectionThatDoesNotStandFinishesTheAttempt) {
  // Below the endpoint's own handshake limit of 1 s.
  timings.quic_connect = 500ms;
  renew_controller();
  const auto other_identity = net::generate_identity().value();
  const auto offered_identity = net::generate_identity().value();
  struct Case {
    std::string name;
    const net::IdentityKey* serving;  // null: the peer ignores QUIC
    bool timeout;
  };
  const std::vector<Case> cases = {
      {"the peer ignores QUIC", nullptr, true},
      {"the peer presents another key than the offer's", &other_identity, false},
  };
  uint8_t n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackDevice peer(runtime.get_executor(), c.serving);
    const SessionId session = session_number(n++);
    PathCheckEntry answers = peer.router()->register_path_checks(
        std::span(session), std::span(reinterpret_cast<const uint8_t*>(kCheckKey.data()), 32));
    // A serving peer takes the connection up, so that the TLS handshake runs.
    auto accept_one = [](net::QuicEndpoint endpoint) -> asio::awaitable<bool> {
      auto incoming = co_await endpoint.accept();
      if (!incoming) co_return false;
      auto established = co_await incoming->established();
      co_return established.has_value();
    };
    std::optional<std::future<std::optional<bool>>> accepted;
    if (c.serving != nullptr) accepted = spawn(accept_one(peer.endpoint()));
    Connect connect = start_connect();
    answer(next_request().request_id(),
           offer_response(bytes_of(session), key_bytes(offered_identity), {peer.address()}));
    const Result result = result_of(connect);
    ASSERT_FALSE(result.has_value());
    if (c.timeout) {
      EXPECT_EQ(result.error(), E(E::Timeout{}));
    } else {
      const auto* failed = result.error().get_if<E::Failed>();
      ASSERT_NE(failed, nullptr) << result.error().debug();
      EXPECT_NE(failed->text, "timed out");
      EXPECT_FALSE(failed->text.empty());
    }
    const auto messages = drain_outbox();
    EXPECT_EQ(finished_count(messages, session), 1u);
    EXPECT_TRUE(report_events(messages).empty()) << "a report before the connection stood";
    EXPECT_EQ(here_.router()->path_check_count(), 0u);
    // The alias keeps translating a little longer, then goes.
    const AddressMap mapped = here_.socket()->outbound_snapshot();
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_TRUE(is_placeholder_address(mapped.begin()->first));
    EXPECT_EQ(mapped.begin()->second, peer.address());
    expect_nothing_left();
    if (accepted) {
      EXPECT_EQ(wait(std::move(*accepted)), false);
    }
  }
}

// The peer's side of one session: accepts the connection and runs the controlled handshake
// with `controlled`; then waits up to 5 s for the connection to close and reports why.
struct Served {
  bool admitted = false;
  std::optional<net::ConnectionError> close_reason;
  SharedSessionConnection connection;  // kept open by an admitted session's test
  std::optional<ControlledHandshake> handshake;
};

asio::awaitable<Served> serve_handshake(net::QuicEndpoint endpoint,
                                        std::shared_ptr<CoreShared> controlled,
                                        IncomingController controller, SessionId session) {
  Served served;
  auto incoming = co_await endpoint.accept();
  if (!incoming) co_return served;
  auto established = co_await incoming->established();
  if (!established) co_return served;
  SharedSessionConnection connection = make_quic_session_connection(std::move(*established));
  auto handshake = co_await handshake_controlled(controlled, connection, controller, session);
  served.admitted = handshake.has_value();
  if (served.admitted) {
    served.handshake.emplace(std::move(*handshake));
    served.connection = std::move(connection);
  } else {
    (void)co_await net::with_timeout(connection->closed(), 5s);
    served.close_reason = connection->close_reason();
  }
  co_return served;
}

TEST_F(OutgoingConnectTest, WrongPasswordIsAuthFailedReportedAndClosedWithCodeOne) {
  CoreWithChannels controlled = make_core();
  testing::LoopbackDevice peer(runtime.get_executor(), controlled.shared->identity.get());
  const SessionId session = session_number(20);
  PathCheckEntry answers = peer.router()->register_path_checks(
      std::span(session), std::span(reinterpret_cast<const uint8_t*>(kCheckKey.data()), 32));
  auto served = spawn(serve_handshake(
      peer.endpoint(), controlled.shared,
      IncomingController{controller.shared->identity->public_key(), kControllerDeviceId,
                         proto::DevicePlatform::Linux, here_.address().address()},
      session));

  Connect connect = start_connect("not the password");
  answer(
      next_request().request_id(),
      offer_response(bytes_of(session), key_bytes(*controlled.shared->identity), {peer.address()}));
  const Result result = result_of(connect);
  ASSERT_FALSE(result.has_value());
  const auto* failed = result.error().get_if<E::AuthFailed>();
  ASSERT_NE(failed, nullptr) << result.error().debug();
  EXPECT_EQ(failed->reason, proto::AuthFailureReason::WrongPassword);
  EXPECT_EQ(failed->attempts_remaining, 4u);

  const auto messages = drain_outbox();
  EXPECT_EQ(report_events(messages),
            (std::vector<int32_t>{static_cast<int32_t>(SessionReportKind::PathChosen),
                                  static_cast<int32_t>(SessionReportKind::AuthFailed)}));
  for (const auto& m : messages) {
    if (m.has_sessionreport() &&
        m.sessionreport().event() == static_cast<int32_t>(SessionReportKind::AuthFailed)) {
      EXPECT_EQ(m.sessionreport().end_reason(), proto::SessionEndCode::AuthFailed);
      EXPECT_EQ(m.sessionreport().path(), proto::PathKind::DirectLan);
    }
  }
  EXPECT_EQ(finished_count(messages, session), 1u);

  const Served seen = wait(std::move(served));
  EXPECT_FALSE(seen.admitted);
  ASSERT_TRUE(seen.close_reason.has_value());
  EXPECT_EQ(seen.close_reason->kind(), net::ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(seen.close_reason->code(), 1u);
  expect_nothing_left();
}

// A device of a later major version: reads the header and Hello, answers with a HelloAck of
// version 2.0.0, then waits up to 5 s for the connection to close and reports why.
asio::awaitable<std::optional<net::ConnectionError>> serve_next_major_version(
    net::QuicEndpoint endpoint) {
  auto incoming = co_await endpoint.accept();
  if (!incoming) co_return std::nullopt;
  auto established = co_await incoming->established();
  if (!established) co_return std::nullopt;
  testing::ScriptedPeer peer(make_quic_session_connection(std::move(*established)));
  auto accepted = co_await peer.accept(5s);
  if (!accepted) co_return std::nullopt;
  auto header = co_await peer.read_header(5s);
  if (!header) co_return std::nullopt;
  auto hello = co_await peer.read(5s);
  if (!hello) co_return std::nullopt;
  auto hello_ack = testing::hello_ack_message({proto::AuthMethod::Password});
  hello_ack.mutable_helloack()->mutable_protocol_version()->set_major(2);
  auto sent = co_await peer.send(hello_ack);
  if (!sent) co_return std::nullopt;
  auto closing = peer.closed();
  (void)co_await net::with_timeout(std::move(closing), 5s);
  co_return peer.close_reason();
}

TEST_F(OutgoingConnectTest, DeviceOfAnotherMajorVersionIsRefusedAndClosedWithCodeSix) {
  const net::IdentityKey device_key = net::generate_identity().value();
  testing::LoopbackDevice peer(runtime.get_executor(), &device_key);
  const SessionId session = session_number(22);
  PathCheckEntry answers = peer.router()->register_path_checks(
      std::span(session), std::span(reinterpret_cast<const uint8_t*>(kCheckKey.data()), 32));
  auto served = spawn(serve_next_major_version(peer.endpoint()));

  Connect connect = start_connect("some password");
  answer(next_request().request_id(),
         offer_response(bytes_of(session), key_bytes(device_key), {peer.address()}));
  const Result result = result_of(connect);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().get_if<E::VersionIncompatible>(), nullptr) << result.error().debug();

  const auto closed = wait(std::move(served));
  ASSERT_TRUE(closed.has_value()) << "the device never saw the connection close";
  EXPECT_EQ(closed->kind(), net::ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(closed->code(), 6u);
  EXPECT_EQ(finished_count(drain_outbox(), session), 1u);
  expect_nothing_left();
}

TEST_F(OutgoingConnectTest, RightPasswordStartsTheSessionOnTheDirectPath) {
  CoreWithChannels controlled = make_core();
  testing::LoopbackDevice peer(runtime.get_executor(), controlled.shared->identity.get());
  const SessionId session = session_number(21);
  PathCheckEntry answers = peer.router()->register_path_checks(
      std::span(session), std::span(reinterpret_cast<const uint8_t*>(kCheckKey.data()), 32));
  auto served = spawn(serve_handshake(
      peer.endpoint(), controlled.shared,
      IncomingController{controller.shared->identity->public_key(), kControllerDeviceId,
                         proto::DevicePlatform::Linux, here_.address().address()},
      session));

  Connect connect =
      start_connect(testing::test_passwords().permanent_text,
                    testing::permissions_of(true, true, true, false, false, false, false));
  answer(next_request().request_id(),
         offer_response(bytes_of(session), key_bytes(*controlled.shared->identity),
                        {peer.address()}, /*platform=*/9));
  const Result result = result_of(connect);
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  const Served peer_side = wait(std::move(served));
  EXPECT_TRUE(peer_side.admitted);

  const std::shared_ptr<SessionHandle>& handle = *result;
  const SessionSnapshot snapshot = snapshot_session(*handle);
  EXPECT_EQ(snapshot.peer_name, "test device");
  EXPECT_EQ(snapshot.sas.size(), 7u);
  EXPECT_EQ(snapshot.session_id, session);
  EXPECT_EQ(snapshot.peer_id, kTarget);
  EXPECT_EQ(snapshot.role, proto::PeerRole::Controller);
  EXPECT_EQ(snapshot.peer_platform, proto::DevicePlatform::Unspecified);
  EXPECT_EQ(snapshot.path, proto::PathKind::DirectLan);
  EXPECT_TRUE(snapshot.permissions.control());
  EXPECT_TRUE(snapshot.by_password);
  EXPECT_EQ(find_session(*controller.shared, session), handle);

  const auto messages = drain_outbox();
  EXPECT_EQ(report_events(messages),
            (std::vector<int32_t>{static_cast<int32_t>(SessionReportKind::PathChosen),
                                  static_cast<int32_t>(SessionReportKind::Started)}));
  EXPECT_EQ(finished_count(messages, session), 0u);
  // The session talks to its alias, which leads to the peer; its check entry stays with it.
  const AddressMap mapped = here_.socket()->outbound_snapshot();
  ASSERT_EQ(mapped.size(), 1u);
  EXPECT_EQ(mapped.begin()->first, UdpEndpoint(asio::ip::make_address_v4("240.0.0.1"), 1));
  EXPECT_EQ(mapped.begin()->second, peer.address());
  EXPECT_EQ(here_.router()->path_check_count(), 1u);
  bool started = false;
  for (const EngineEvent& event : queued_events(controller.events)) {
    if (const auto* s = std::get_if<EngineEvent::SessionStarted>(&event.value)) {
      started = s->snapshot.session_id == session;
    }
  }
  EXPECT_TRUE(started);
  request_session_end(*handle, proto::SessionEndCode::LocalDisconnect);
  EXPECT_TRUE(eventually([&] { return session_has_ended(*handle); }));
}

TEST_F(OutgoingConnectTest, AbandonedConnectLeavesNothingBehindAndSendsNothing) {
  enum class Point { Answer, PathChoice, QuicConnection, Handshake };
  struct Case {
    std::string name;
    Point point;
  };
  const std::vector<Case> cases = {
      {"waiting for the service", Point::Answer},
      {"choosing the path", Point::PathChoice},
      {"waiting for the connection", Point::QuicConnection},
      {"in the handshake", Point::Handshake},
  };
  uint8_t n = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionId session = session_number(n++);
    const auto peer_identity = net::generate_identity().value();
    testing::LoopbackPeer silent_peer;
    testing::LoopbackDevice peer(runtime.get_executor(),
                                 c.point == Point::Handshake ? &peer_identity : nullptr);
    PathCheckEntry answers = peer.router()->register_path_checks(
        std::span(session), std::span(reinterpret_cast<const uint8_t*>(kCheckKey.data()), 32));
    // The handshake case: the peer takes the connection and the stream, then says nothing.
    struct Taken {
      SharedSessionConnection connection;
      std::optional<SessionStream> stream;  // held open, so the handshake keeps waiting
    };
    std::promise<Taken> taken;
    auto take = [](net::QuicEndpoint endpoint, std::promise<Taken>& out) -> asio::awaitable<void> {
      auto incoming = co_await endpoint.accept();
      auto established = co_await incoming->established();
      Taken result{make_quic_session_connection(std::move(established).value()), std::nullopt};
      auto stream = co_await result.connection->accept_stream();
      if (stream) result.stream.emplace(std::move(*stream));
      out.set_value(std::move(result));
    };
    std::optional<net::TaskHandle> taking;
    if (c.point == Point::Handshake) {
      taking = net::spawn_task(runtime.get_executor(), take(peer.endpoint(), taken));
    }

    Connect connect = start_connect();
    const uint64_t id = next_request().request_id();
    Taken peer_side;
    switch (c.point) {
      case Point::Answer:
        break;
      case Point::PathChoice:
        answer(id, offer_response(bytes_of(session), key_bytes(peer_identity),
                                  {silent_peer.address()}));
        ASSERT_TRUE(silent_peer.receive(5s).has_value());
        break;
      case Point::QuicConnection:
        answer(id, offer_response(bytes_of(session), key_bytes(peer_identity), {peer.address()}));
        ASSERT_TRUE(eventually([&] { return !here_.socket()->outbound_snapshot().empty(); }));
        break;
      case Point::Handshake: {
        answer(id, offer_response(bytes_of(session), key_bytes(peer_identity), {peer.address()}));
        auto future = taken.get_future();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        peer_side = future.get();
        ASSERT_TRUE(peer_side.stream.has_value());
        break;
      }
    }
    connect.task.abort();
    EXPECT_EQ(run(connect.task.join()), net::TaskOutcome::Aborted);
    expect_nothing_left();
    // Only what went out before the abandonment: PathChosen once the connection stood.
    const auto messages = drain_outbox();
    EXPECT_EQ(finished_count(messages, session), 0u);
    EXPECT_EQ(report_events(messages),
              c.point == Point::Handshake
                  ? std::vector<int32_t>{static_cast<int32_t>(SessionReportKind::PathChosen)}
                  : std::vector<int32_t>{});
    EXPECT_EQ(messages.size(), c.point == Point::Handshake ? 1u : 0u);
    if (c.point == Point::PathChoice) {
      while (silent_peer.receive(100ms)) {
      }
      EXPECT_FALSE(silent_peer.receive(700ms).has_value()) << "the checks went on";
    }
    if (peer_side.connection) {
      EXPECT_TRUE(eventually([&] { return peer_side.connection->close_reason().has_value(); }))
          << "the abandoned connection stayed open";
    }
  }
}

}  // namespace
}  // namespace velm::core
