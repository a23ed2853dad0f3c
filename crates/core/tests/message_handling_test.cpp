// The core's handling of the rendezvous service's messages, driven message by message on a
// test core whose shared socket and router live on 127.0.0.1. Host candidates come from a fake
// source, so nothing reads the machine's interfaces.
#include "velm/core/lib/message_handling.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <asio/ip/address_v4.hpp>

#include "support/fake_session.hpp"
#include "support/test_core.hpp"
#include "velm/base/owned_map.hpp"
#include "velm/core/router/datagram_router.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/core/socket/demux_socket.hpp"
#include "velm/net/async/oneshot.hpp"
#include "velm/net/quic/socket_address.hpp"
#include "velm/proto/rendezvous_messages.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using testing::TestCore;

constexpr uint32_t kHostPriority = 4242;
constexpr uint64_t kControllerId = 100000006;

SessionId id_of(uint8_t n) {
  SessionId id{};
  id.fill(n);
  return id;
}

std::string id_bytes(uint8_t n, size_t length = 16) { return std::string(length, char(n)); }

proto::ServerMessage incoming(uint8_t n) {
  proto::ServerMessage message;
  auto& connection = *message.mutable_incomingconnection();
  connection.set_session_id(id_bytes(n));
  connection.set_controller_device_id(kControllerId + n);
  connection.mutable_controller_key()->set_ed25519(std::string(32, char(0x40 + n)));
  connection.set_check_key(std::string(32, char(0x11)));
  connection.set_controller_platform(proto::DevicePlatform::Linux);
  return message;
}

proto::ServerMessage terminate_session(uint64_t command_id, std::string session_id) {
  proto::ServerMessage message;
  message.mutable_operatorcommand()->set_command_id(command_id);
  message.mutable_operatorcommand()->mutable_terminatesession()->set_session_id(
      std::move(session_id));
  return message;
}

// The core's shared socket on 127.0.0.1 with its router. Nothing reads the socket and the
// offers here have nowhere to send checks to: the tests need the router's registrations only.
class Transport {
 public:
  explicit Transport(const asio::any_io_executor& executor) {
    auto bound =
        bind_demux_socket(executor, UdpEndpoint(asio::ip::make_address_v4("127.0.0.1"), 0)).value();
    socket_ = bound.socket;
    router_ = spawn_router(executor, socket_, std::move(bound.router_queue));
  }
  ~Transport() { socket_->close(); }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const std::shared_ptr<DemuxSocket>& socket() const { return socket_; }
  const std::shared_ptr<DatagramRouter>& router() const { return router_; }
  uint16_t port() const { return socket_->demux_local_addr().value().port(); }

 private:
  std::shared_ptr<DemuxSocket> socket_;
  std::shared_ptr<DatagramRouter> router_;
};

asio::awaitable<ServerMessageVerdict> handle_on_runtime(std::shared_ptr<CoreShared> core,
                                                        proto::ServerMessage message,
                                                        LocalCandidateSource gather) {
  co_return handle_server_message(*core, message, gather);
}

class MessageHandlingTest : public TestCore {
 protected:
  MessageHandlingTest() { attach_transport(); }

  // A fresh core with these flags and timings, on the fixture's socket and router.
  void rebuild_core(bool accept_incoming, bool relay_only, CoreTimings timings = {}) {
    core.shared->stop_flag->send(true);
    CoreConfig config;
    config.allowed_permissions = default_allowed_permissions();
    config.accept_incoming = accept_incoming;
    config.relay_only = relay_only;
    core = make_test_core_shared(runtime.get_executor(), blocking.get_executor(), std::move(config),
                                 timings);
    attach_transport();
  }

  void attach_transport() {
    core.shared->socket = transport.socket();
    core.shared->router = transport.router();
  }

  // Handles `message` on the core runtime, as the rendezvous client does.
  ServerMessageVerdict handle(const proto::ServerMessage& message) {
    return run(handle_on_runtime(core.shared, message, [this](uint16_t port) {
      std::lock_guard lock(mutex_);
      gathered_ports_.push_back(port);
      proto::Candidate host;
      host.set_priority(kHostPriority);
      *host.mutable_address() =
          net::ip_to_bytes(UdpEndpoint(asio::ip::make_address_v4("192.0.2.7"), port));
      return std::vector<proto::Candidate>{host};
    }));
  }

  std::vector<uint16_t> gathered_ports() {
    std::lock_guard lock(mutex_);
    return gathered_ports_;
  }

  // The next queued message for the service; none when nothing is queued.
  std::optional<proto::ClientMessage> next_queued() { return core.outbox.try_receive(); }

  std::optional<proto::IncomingAnswer> next_answer() {
    auto message = next_queued();
    if (!message || !message->has_incominganswer()) return std::nullopt;
    return message->incominganswer();
  }

  std::optional<proto::OperatorCommandResult> next_result() {
    auto message = next_queued();
    if (!message || !message->has_operatorcommandresult()) return std::nullopt;
    return message->operatorcommandresult();
  }

  // A subscription to the stop signal of the offer under `id`; none without an offer.
  std::optional<net::WatchReceiver<bool>> watch_stop(const SessionId& id) {
    return core.shared->pending_offers.with(
        id, [](PendingOffer& offer) { return offer.stop->subscribe(); });
  }

  testing::FakeSession register_session(uint8_t n) {
    return testing::register_fake_session(*core.shared, runtime.get_executor(), id_of(n));
  }

  // Closed before the base fixture stops the pools.
  Transport transport{runtime.get_executor()};

 private:
  std::mutex mutex_;
  std::vector<uint16_t> gathered_ports_;  // guarded by mutex_
};

TEST_F(MessageHandlingTest, ConnectResponseReachesItsWaiterOnly) {
  auto [sender, receiver] = net::make_oneshot<proto::ConnectResponse>(runtime.get_executor());
  auto waiter = core.shared->connect_waiters.insert(7, std::move(sender));

  proto::ServerMessage late;
  late.mutable_connectresponse()->set_request_id(8);
  late.mutable_connectresponse()->mutable_error()->set_reason(
      proto::ConnectErrorReason::TargetOffline);
  EXPECT_EQ(handle(late), ServerMessageVerdict::Continue);
  EXPECT_EQ(core.shared->connect_waiters.size(), 1u) << "an unknown request ID touches no waiter";

  proto::ServerMessage answer;
  answer.mutable_connectresponse()->set_request_id(7);
  answer.mutable_connectresponse()->mutable_offer()->set_session_id(id_bytes(3));
  EXPECT_EQ(handle(answer), ServerMessageVerdict::Continue);
  EXPECT_EQ(core.shared->connect_waiters.size(), 0u);
  auto delivered = receiver.try_receive();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->request_id(), 7u);
  EXPECT_EQ(delivered->offer().session_id(), id_bytes(3));

  // A waiter that has given up: the answer is dropped and its entry goes.
  auto [gone_sender, gone_receiver] =
      net::make_oneshot<proto::ConnectResponse>(runtime.get_executor());
  auto gone = core.shared->connect_waiters.insert(9, std::move(gone_sender));
  { auto dropped = std::move(gone_receiver); }
  late.mutable_connectresponse()->set_request_id(9);
  EXPECT_EQ(handle(late), ServerMessageVerdict::Continue);
  EXPECT_EQ(core.shared->connect_waiters.size(), 0u);
  EXPECT_FALSE(next_queued());
}

TEST_F(MessageHandlingTest, PresenceResultReachesItsWaiterOnly) {
  using Devices = std::vector<proto::DevicePresence>;
  auto [sender, receiver] = net::make_oneshot<Devices>(runtime.get_executor());
  auto waiter = core.shared->presence_waiters.insert(3, std::move(sender));

  proto::ServerMessage result;
  result.mutable_presenceresult()->set_query_id(4);
  auto* device = result.mutable_presenceresult()->add_devices();
  device->set_device_id(kControllerId);
  device->set_state(proto::PresenceState::Online);
  EXPECT_EQ(handle(result), ServerMessageVerdict::Continue);
  EXPECT_EQ(core.shared->presence_waiters.size(), 1u);

  result.mutable_presenceresult()->set_query_id(3);
  EXPECT_EQ(handle(result), ServerMessageVerdict::Continue);
  EXPECT_EQ(core.shared->presence_waiters.size(), 0u);
  auto devices = receiver.try_receive();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].device_id(), kControllerId);
  EXPECT_EQ((*devices)[0].state(), proto::PresenceState::Online);
}

TEST_F(MessageHandlingTest, AcceptedOfferHoldsItsPathAttemptAndAnswersWithHostCandidates) {
  auto message = incoming(1);
  auto& relay = *message.mutable_incomingconnection()->mutable_relay();
  // No token: the attempt knows the relay's address but sends nothing to it.
  *relay.mutable_endpoint()->mutable_udp_address() =
      net::ip_to_bytes(UdpEndpoint(asio::ip::make_address_v4("127.0.0.1"), 9));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(handle(message), ServerMessageVerdict::Continue);

  auto answer = next_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->session_id(), id_bytes(1));
  EXPECT_TRUE(answer->accepted());
  ASSERT_EQ(answer->candidates_size(), 1);
  EXPECT_EQ(answer->candidates(0).priority(), kHostPriority);
  EXPECT_EQ(gathered_ports(), std::vector<uint16_t>{transport.port()})
      << "host candidates are gathered for the shared socket's port";

  auto offer = core.shared->pending_offers.with(id_of(1), [](PendingOffer& o) {
    return std::make_tuple(o.received_at, o.relay_address, o.controller_key, o.controller_device_id,
                           o.controller_platform, o.path_checks != nullptr);
  });
  ASSERT_TRUE(offer);
  const auto& [received_at, relay_address, key, device_id, platform, holds_checks] = *offer;
  EXPECT_GE(received_at, before);
  EXPECT_EQ(relay_address, UdpEndpoint(asio::ip::make_address_v4("127.0.0.1"), 9));
  net::PublicKey expected_key;
  expected_key.fill(0x41);
  EXPECT_EQ(key, expected_key);
  EXPECT_EQ(device_id, kControllerId + 1);
  EXPECT_EQ(platform, proto::DevicePlatform::Linux);
  EXPECT_TRUE(holds_checks);
  EXPECT_EQ(transport.router()->path_check_count(), 1u) << "the router answers the offer's checks";

  // A platform this version does not know is stored as Unspecified.
  auto unknown_platform = incoming(2);
  unknown_platform.mutable_incomingconnection()->set_controller_platform(
      static_cast<proto::DevicePlatform::Value>(77));
  handle(unknown_platform);
  ASSERT_TRUE(next_answer());
  EXPECT_EQ(core.shared->pending_offers.with(id_of(2),
                                             [](PendingOffer& o) { return o.controller_platform; }),
            proto::DevicePlatform::Unspecified);

  // The service withdraws the first offer: its attempt stops and its checks go unanswered.
  auto stop = watch_stop(id_of(1));
  ASSERT_TRUE(stop);
  proto::ServerMessage cancelled;
  cancelled.mutable_connectcancelled()->set_session_id(id_bytes(1));
  cancelled.mutable_connectcancelled()->set_reason(proto::ConnectErrorReason::Timeout);
  EXPECT_EQ(handle(cancelled), ServerMessageVerdict::Continue);
  EXPECT_FALSE(core.shared->pending_offers.contains(id_of(1)));
  EXPECT_TRUE(stop->borrow());
  EXPECT_EQ(transport.router()->path_check_count(), 1u) << "the second offer keeps its checks";
  EXPECT_FALSE(next_queued()) << "a cancellation is not answered";
}

TEST_F(MessageHandlingTest, RelayOnlyOfferIsAcceptedWithoutCandidates) {
  rebuild_core(/*accept_incoming=*/true, /*relay_only=*/true);
  EXPECT_EQ(handle(incoming(1)), ServerMessageVerdict::Continue);
  auto answer = next_answer();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->accepted());
  EXPECT_EQ(answer->candidates_size(), 0);
  EXPECT_TRUE(gathered_ports().empty()) << "no interface is read for a relay-only device";
  EXPECT_TRUE(core.shared->pending_offers.contains(id_of(1)));
}

TEST_F(MessageHandlingTest, RefusedConnectionLeavesNoOffer) {
  struct Case {
    const char* name;
    bool accept_incoming;
    bool transport;
    void (*edit)(proto::IncomingConnection&);
  };
  const Case cases[] = {
      {"incoming sessions not accepted", false, true, [](proto::IncomingConnection&) {}},
      {"31-byte controller key", true, true,
       [](proto::IncomingConnection& c) {
         c.mutable_controller_key()->set_ed25519(std::string(31, 'k'));
       }},
      {"33-byte controller key", true, true,
       [](proto::IncomingConnection& c) {
         c.mutable_controller_key()->set_ed25519(std::string(33, 'k'));
       }},
      {"no controller key", true, true,
       [](proto::IncomingConnection& c) { c.clear_controller_key(); }},
      {"controller key of no variant", true, true,
       [](proto::IncomingConnection& c) { c.mutable_controller_key()->clear_key(); }},
      {"core without socket and router", true, false, [](proto::IncomingConnection&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rebuild_core(c.accept_incoming, /*relay_only=*/false);
    if (!c.transport) {
      core.shared->socket.reset();
      core.shared->router.reset();
    }
    auto message = incoming(5);
    c.edit(*message.mutable_incomingconnection());
    EXPECT_EQ(handle(message), ServerMessageVerdict::Continue);

    auto answer = next_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->session_id(), id_bytes(5));
    EXPECT_FALSE(answer->accepted());
    EXPECT_EQ(answer->candidates_size(), 0);
    EXPECT_EQ(core.shared->pending_offers.size(), 0u);
    EXPECT_EQ(transport.router()->path_check_count(), 0u);
  }
  EXPECT_TRUE(gathered_ports().empty());
}

TEST_F(MessageHandlingTest, ConnectionWithMalformedSessionIdGetsNoAnswer) {
  for (size_t length : {0u, 15u, 17u}) {
    SCOPED_TRACE(length);
    auto message = incoming(6);
    message.mutable_incomingconnection()->set_session_id(id_bytes(6, length));
    EXPECT_EQ(handle(message), ServerMessageVerdict::Continue);
    EXPECT_FALSE(next_queued());
    EXPECT_EQ(core.shared->pending_offers.size(), 0u);
  }
}

TEST_F(MessageHandlingTest, SeventeenthOfferIsRefusedUntilOldOnesExpire) {
  for (uint8_t n = 1; n <= kMaxPendingOffers; ++n) {
    handle(incoming(n));
    auto answer = next_answer();
    ASSERT_TRUE(answer && answer->accepted()) << "offer " << int(n);
  }
  handle(incoming(17));
  auto refused = next_answer();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->accepted());
  EXPECT_EQ(core.shared->pending_offers.size(), kMaxPendingOffers);

  // Two offers reach their lifetime, a third is just short of it.
  const auto now = std::chrono::steady_clock::now();
  const auto lifetime = core.shared->timings.offer_lifetime;
  auto age = [&](uint8_t n, std::chrono::steady_clock::duration by) {
    ASSERT_TRUE(core.shared->pending_offers.with(
        id_of(n), [&](PendingOffer& offer) { offer.received_at = now - by; }));
  };
  age(1, lifetime);
  age(2, lifetime + 5s);
  age(3, lifetime - 1s);
  auto expired_stop = watch_stop(id_of(1));
  ASSERT_TRUE(expired_stop);

  handle(incoming(17));
  auto accepted = next_answer();
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->accepted());
  EXPECT_FALSE(core.shared->pending_offers.contains(id_of(1)));
  EXPECT_FALSE(core.shared->pending_offers.contains(id_of(2)));
  EXPECT_TRUE(core.shared->pending_offers.contains(id_of(3)));
  EXPECT_TRUE(core.shared->pending_offers.contains(id_of(17)));
  EXPECT_EQ(core.shared->pending_offers.size(), kMaxPendingOffers - 1);
  EXPECT_TRUE(expired_stop->is_closed()) << "a dropped offer closes its stop signal";
  EXPECT_EQ(transport.router()->path_check_count(), kMaxPendingOffers - 1)
      << "dropped offers release their checks";
}

TEST_F(MessageHandlingTest, NewerOfferReplacesOlderOfSameSession) {
  handle(incoming(4));
  ASSERT_TRUE(next_answer());
  auto older_stop = watch_stop(id_of(4));
  ASSERT_TRUE(older_stop);

  auto newer = incoming(4);
  newer.mutable_incomingconnection()->set_controller_device_id(kControllerId + 99);
  handle(newer);
  auto answer = next_answer();
  ASSERT_TRUE(answer && answer->accepted());

  EXPECT_EQ(core.shared->pending_offers.size(), 1u);
  EXPECT_EQ(core.shared->pending_offers.with(
                id_of(4), [](PendingOffer& o) { return o.controller_device_id; }),
            kControllerId + 99);
  EXPECT_TRUE(older_stop->is_closed());
  EXPECT_EQ(transport.router()->path_check_count(), 1u)
      << "releasing the older attempt must not remove the newer one's checks";
}

TEST_F(MessageHandlingTest, UnclaimedOfferExpiresWithItsTimer) {
  CoreTimings timings;
  // Long enough for the test to watch the stop signal before the offer expires, even under
  // the sanitizers: an offer that nobody watches is only closed, not set.
  timings.offer_lifetime = 500ms;
  rebuild_core(/*accept_incoming=*/true, /*relay_only=*/false, timings);
  handle(incoming(8));
  ASSERT_TRUE(next_answer());
  auto stop = watch_stop(id_of(8));
  ASSERT_TRUE(stop);

  EXPECT_TRUE(eventually([&] { return core.shared->pending_offers.size() == 0; }));
  EXPECT_TRUE(eventually([&] { return transport.router()->path_check_count() == 0; }));
  EXPECT_TRUE(stop->borrow());
}

TEST_F(MessageHandlingTest, RelayDirectoryReplacesRelaysOnlyWhileRegistered) {
  proto::ServerMessage directory;
  directory.mutable_relaydirectory()->add_relays()->set_relay_id("fra-2");
  directory.mutable_relaydirectory()->add_relays()->set_relay_id("ams-1");

  EXPECT_EQ(handle(directory), ServerMessageVerdict::Continue);
  EXPECT_FALSE(core.shared->registration->borrow()) << "not registered: nothing to update";

  Registration registration;
  registration.device_id = kControllerId;
  registration.relays.emplace_back().set_relay_id("old-1");
  core.shared->registration->send(std::move(registration));
  auto watcher = core.shared->registration->subscribe();

  EXPECT_EQ(handle(directory), ServerMessageVerdict::Continue);
  EXPECT_TRUE(watcher.has_changed());
  const auto current = core.shared->registration->borrow();
  ASSERT_TRUE(current);
  EXPECT_EQ(registered_device_id(*core.shared), kControllerId);
  ASSERT_EQ(current->relays.size(), 2u);
  EXPECT_EQ(current->relays[0].relay_id(), "fra-2");
  EXPECT_EQ(current->relays[1].relay_id(), "ams-1");
}

TEST_F(MessageHandlingTest, TerminateSessionFindsSessionsOffersAndApprovals) {
  auto session = register_session(1);
  auto [stop_tx, stop_rx] = net::make_watch<bool>(runtime.get_executor(), false);
  PendingOffer offer;
  offer.received_at = std::chrono::steady_clock::now();
  offer.stop = std::make_shared<net::WatchSender<bool>>(std::move(stop_tx));
  auto offer_entry = core.shared->pending_offers.insert(id_of(2), std::move(offer));
  auto [approval_tx, approval_rx] = net::make_oneshot<ApprovalAnswer>(runtime.get_executor());
  auto approval_entry = core.shared->pending_approvals.insert(id_of(3), std::move(approval_tx));

  struct Case {
    const char* name;
    std::string session_id;
    bool success;
    std::string detail;
  };
  const Case cases[] = {
      {"unknown session", id_bytes(9), false, "no such session"},
      {"15-byte ID", id_bytes(1, 15), false, "no such session"},
      {"running session", id_bytes(1), true, ""},
      {"pending offer", id_bytes(2), true, ""},
      {"waiting for approval", id_bytes(3), true, ""},
  };
  uint64_t command_id = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handle(terminate_session(++command_id, c.session_id)),
              ServerMessageVerdict::Continue);
    auto result = next_result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->command_id(), command_id);
    EXPECT_EQ(result->success(), c.success);
    EXPECT_EQ(result->detail(), c.detail);
  }

  auto code = session.commands->try_receive();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, proto::SessionEndCode::TerminatedByOperator);
  EXPECT_FALSE(session.commands->try_receive()) << "the session was told once";

  EXPECT_FALSE(core.shared->pending_offers.contains(id_of(2)));
  EXPECT_TRUE(stop_rx.borrow()) << "the offer's path attempt was stopped";

  EXPECT_FALSE(core.shared->pending_approvals.contains(id_of(3)));
  auto withdrawn = next_event(0ms);
  ASSERT_TRUE(withdrawn);
  const auto* event = std::get_if<EngineEvent::IncomingWithdrawn>(&withdrawn->value);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->session_id, id_of(3));
  EXPECT_FALSE(run(approval_rx.receive())) << "the waiting handshake sees its channel closed";
  EXPECT_TRUE(queued_events().empty());
}

TEST_F(MessageHandlingTest, EndingAllSessionsAnswersWithTheCount) {
  struct Case {
    const char* name;
    void (*set_action)(proto::OperatorCommand&);
    ServerMessageVerdict verdict;
  };
  const Case cases[] = {
      {"terminate all sessions",
       [](proto::OperatorCommand& c) { c.mutable_terminateallsessions(); },
       ServerMessageVerdict::Continue},
      {"device blocked", [](proto::OperatorCommand& c) { c.mutable_deviceblocked(); },
       ServerMessageVerdict::Blocked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = register_session(1);
    auto second = register_session(2);
    proto::ServerMessage message;
    message.mutable_operatorcommand()->set_command_id(77);
    c.set_action(*message.mutable_operatorcommand());

    EXPECT_EQ(handle(message), c.verdict);
    auto result = next_result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->command_id(), 77u);
    EXPECT_TRUE(result->success());
    EXPECT_EQ(result->detail(), "2 sessions ended");
    for (auto* session : {&first, &second}) {
      auto code = session->commands->try_receive();
      ASSERT_TRUE(code);
      EXPECT_EQ(*code, proto::SessionEndCode::TerminatedByOperator);
    }
  }

  proto::ServerMessage none;
  none.mutable_operatorcommand()->set_command_id(78);
  EXPECT_EQ(handle(none), ServerMessageVerdict::Continue);
  auto result = next_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->command_id(), 78u);
  EXPECT_FALSE(result->success());
  EXPECT_EQ(result->detail(), "unknown command");
}

TEST_F(MessageHandlingTest, ServerNoticeIsForwardedWhole) {
  proto::ServerMessage message;
  auto& notice = *message.mutable_servernotice();
  notice.set_kind(proto::ServerNoticeKind::UpdateAvailable);
  notice.set_download_url("https://example.invalid/get");
  notice.mutable_latest_version()->set_minor(4);
  auto* text = notice.add_message();
  text->set_locale("de");
  text->set_text("Neue Version");
  notice.set_effective_at_unix_ms(1'700'000'000'000);

  EXPECT_EQ(handle(message), ServerMessageVerdict::Continue);
  auto event = next_event(0ms);
  ASSERT_TRUE(event);
  const auto* forwarded = std::get_if<EngineEvent::ServerNotice>(&event->value);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->notice.SerializeAsString(), notice.SerializeAsString());
  EXPECT_FALSE(next_queued());
}

TEST_F(MessageHandlingTest, RegistrationLeftoversChangeNothing) {
  Registration registration;
  registration.device_id = kControllerId;
  registration.relays.emplace_back().set_relay_id("old-1");
  core.shared->registration->send(std::move(registration));

  proto::ServerMessage accepted;
  accepted.mutable_registeraccepted()->set_device_id(kControllerId + 1);
  accepted.mutable_registeraccepted()->mutable_relays()->add_relays()->set_relay_id("new-1");
  proto::ServerMessage rejected;
  rejected.mutable_registerrejected()->set_retry_after_ms(5);
  proto::ServerMessage hello;
  hello.mutable_hello()->set_challenge("challenge");
  proto::ServerMessage empty;

  for (const auto* message : {&accepted, &rejected, &hello, &empty}) {
    EXPECT_EQ(handle(*message), ServerMessageVerdict::Continue);
  }
  const auto current = core.shared->registration->borrow();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->device_id, kControllerId);
  ASSERT_EQ(current->relays.size(), 1u);
  EXPECT_EQ(current->relays[0].relay_id(), "old-1");
  EXPECT_FALSE(next_queued());
  EXPECT_TRUE(queued_events().empty());
}

}  // namespace
}  // namespace velm::core
