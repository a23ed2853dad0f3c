// The rendezvous client against the test rendezvous service, both on 127.0.0.1. Candidate
// gathering and the interface list are injected, so nothing reads or reaches the machine's
// real interfaces.
#include "velm/core/rendezvous/rendezvous_client.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/thread_pool.hpp>

#include "support/temp_dir.hpp"
#include "velm/core/rendezvous/device_id_file.hpp"
#include "velm/core/state/state_files.hpp"
#include "velm/net/async/task.hpp"
#include "velm/net/quic/socket_address.hpp"
#include "velm/proto/device_id.hpp"
#include "velm/proto/rendezvous_messages.hpp"
#include "velm/testing/rendezvous_service.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = RendezvousStatus::Kind;
using velm::testing::RendezvousService;

constexpr auto kLimit = 10s;

struct TimedStatus {
  RendezvousStatus status;
  Clock::time_point at;
};

proto::ClientMessage presence_query(uint64_t query_id) {
  const uint64_t ids[] = {query_id};
  return proto::make_client_message(proto::make_presence_query(query_id, ids));
}

class AnsweringDevice;

class RendezvousClientTest : public ::testing::Test {
 protected:
  friend class AnsweringDevice;

  void SetUp() override {
    service = start_service({});
    const UdpEndpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    auto bound = bind_demux_socket(pool.get_executor(), loopback);
    ASSERT_TRUE(bound);
    socket = std::move(bound->socket);
    router = spawn_router(pool.get_executor(), socket, std::move(bound->router_queue));
    socket_users = socket.use_count();
    endpoint = net::QuicEndpoint::open(pool.get_executor(), socket, net::base_transport_config(),
                                       std::nullopt)
                   .value();
    timings.resolve_time = 2s;
    timings.handshake_time = 2s;
    timings.answer_time = 500ms;
    timings.initial_backoff = 20ms;
    timings.max_backoff = 160ms;
    timings.min_retry = 100ms;
    timings.rejected_floor = 200ms;
    timings.key_mismatch_retry = 100ms;
    timings.blocked_wait = 300ms;
    timings.update_wait = 300ms;
    timings.blocked_flush = 1s;
  }

  void TearDown() override {
    stop_client();
    service.reset();
    registration.reset();
    outbox.reset();
    endpoint.reset();
    // The socket may close only after the endpoint has stopped, which the endpoint does on its
    // own strand once the last handle is gone; it lets go of the socket when it is done.
    const auto deadline = Clock::now() + kLimit;
    while (socket.use_count() > socket_users && Clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    socket->close();
    socket.reset();
    router.reset();
    pool.join();  // returns once the endpoint's stop has run and nothing is left to do
  }

  std::unique_ptr<RendezvousService> start_service(velm::testing::RendezvousServiceOptions o) {
    o.lifetime = 60s;
    return std::move(RendezvousService::start(pool.get_executor(), o).value());
  }

  // The client's shared state with the fixture's endpoint, settings and injected interfaces.
  std::shared_ptr<RendezvousShared> base_shared(
      std::shared_ptr<const net::IdentityKey> id, const std::filesystem::path& data_dir,
      net::WatchReceiver<bool> stop_flag, std::shared_ptr<RegistrationWatch> registration_watch) {
    auto shared = std::make_shared<RendezvousShared>(RendezvousShared{
        .config = {},
        .identity = std::move(id),
        .endpoint = *endpoint,
        .socket = socket,
        .router = router,
        .publish_status = {},
        .stop_flag = std::move(stop_flag),
        .registration = std::move(registration_watch),
        .nat_slot = std::make_shared<NatMappingSlot>(),
        .handle_server_message = {},
        .end_all_sessions = {},
        .gather_candidates = {},
        .interface_addresses = {},
        .nat_timings = {},
        .timings = timings,
        .random = net::random_range,
    });
    shared->config.server = service->server_text();
    shared->config.server_key = service->public_key();
    shared->config.relay_only = relay_only;
    shared->config.accept_incoming = true;
    shared->config.data_dir = data_dir;
    shared->config.device_info = device_info;
    shared->gather_candidates = [](uint16_t port) {
      proto::Candidate candidate;
      candidate.set_kind(proto::CandidateKind::Host);
      *candidate.mutable_address() =
          net::ip_to_bytes(UdpEndpoint(asio::ip::make_address_v4("127.0.0.1"), port));
      candidate.set_priority(42);
      return std::vector<proto::Candidate>{candidate};
    };
    shared->interface_addresses = [] {
      return std::optional<std::vector<asio::ip::address>>(
          std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")});
    };
    return shared;
  }

  // Starts a client task with the fixture's settings (`key` pinned; the service's by default).
  void start_client(std::optional<net::PublicKey> key = std::nullopt) {
    stop_client();
    auto [stop_tx, stop_rx] = net::make_watch<bool>(pool.get_executor(), false);
    stop = std::make_unique<net::WatchSender<bool>>(std::move(stop_tx));
    auto [registration_tx, registration_rx] =
        net::make_watch<std::optional<Registration>>(pool.get_executor(), std::nullopt);
    registration.emplace(std::move(registration_rx));
    auto shared = base_shared(identity, dir.path(), std::move(stop_rx),
                              std::make_shared<RegistrationWatch>(std::move(registration_tx)));
    shared->config.server_key = key ? *key : service->public_key();
    if (server_override) shared->config.server = *server_override;
    if (hold_lookups) {
      // Keeps every lookup's callback without answering: a resolver that hangs.
      shared->lookup = [this](const asio::any_io_executor&, const std::string& host,
                              const std::string& port, LookupDone done) {
        std::lock_guard lock(mutex);
        held_lookups.push_back({host + ":" + port, std::move(done)});
        changed.notify_all();
      };
    }
    shared->publish_status = [this](const RendezvousStatus& status) {
      std::lock_guard lock(mutex);
      statuses.push_back({status, Clock::now()});
      changed.notify_all();
    };
    shared->handle_server_message = [this](const proto::ServerMessage& message) {
      {
        std::lock_guard lock(mutex);
        handled.push_back(message);
      }
      return handler ? handler(message) : ServerMessageVerdict::Continue;
    };
    shared->end_all_sessions = [this](proto::SessionEndCode::Value code) -> size_t {
      if (code == proto::SessionEndCode::TerminatedByOperator) ++sessions_ended_calls;
      return 0;
    };
    auto [outbox_tx, outbox_rx] =
        net::make_unbounded_channel<proto::ClientMessage>(pool.get_executor());
    outbox.emplace(std::move(outbox_tx));
    for (auto& message : queued_before_start) outbox->send(message);
    queued_before_start.clear();
    task = net::spawn_task(pool.get_executor(),
                           run_rendezvous_client(std::move(shared), std::move(outbox_rx)));
  }

  // Sets the stop flag and waits for the task to end.
  void stop_client() {
    if (!task) return;
    stop->send(true);
    const auto deadline = Clock::now() + kLimit;
    while (!task->outcome() && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(task->outcome()) << "the client did not stop";
    EXPECT_EQ(*task->outcome(), net::TaskOutcome::Completed);
    task.reset();
  }

  // Waits until `count` statuses have been published; a copy of them all.
  std::vector<TimedStatus> wait_statuses(size_t count, std::chrono::milliseconds limit = kLimit) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return statuses.size() >= count; });
    return statuses;
  }

  // Waits for the first status of `kind` published after index `from`.
  std::optional<RendezvousStatus> wait_for_kind(Kind kind, size_t from = 0) {
    std::unique_lock lock(mutex);
    std::optional<RendezvousStatus> found;
    changed.wait_for(lock, kLimit, [&] {
      for (size_t i = from; i < statuses.size(); ++i) {
        if (statuses[i].status.kind == kind) {
          found = statuses[i].status;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  size_t status_count() {
    std::lock_guard lock(mutex);
    return statuses.size();
  }

  // Messages of `kind` that the service received, in order.
  std::vector<proto::ClientMessage> received(proto::ClientMessage::KindCase kind) {
    std::vector<proto::ClientMessage> out;
    for (const auto& r : service->received()) {
      if (r.message.kind_case() == kind) out.push_back(r.message);
    }
    return out;
  }

  asio::thread_pool pool{4};
  std::unique_ptr<RendezvousService> service;
  std::shared_ptr<DemuxSocket> socket;
  std::shared_ptr<DatagramRouter> router;
  long socket_users = 0;  // holders of the socket before the endpoint opened
  std::optional<net::QuicEndpoint> endpoint;
  net::testing::TempDir dir;
  std::shared_ptr<const net::IdentityKey> identity =
      std::make_shared<const net::IdentityKey>(std::move(net::generate_identity().value()));
  RendezvousTimings timings;
  proto::DeviceInfo device_info;
  bool relay_only = false;
  std::optional<std::string> server_override;
  bool hold_lookups = false;
  std::vector<std::pair<std::string, LookupDone>> held_lookups;  // guarded by mutex
  std::vector<proto::ClientMessage> queued_before_start;
  std::function<ServerMessageVerdict(const proto::ServerMessage&)> handler;

  std::unique_ptr<net::WatchSender<bool>> stop;
  std::optional<net::WatchReceiver<std::optional<Registration>>> registration;
  std::optional<net::UnboundedSender<proto::ClientMessage>> outbox;
  std::optional<net::TaskHandle> task;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TimedStatus> statuses;          // guarded by mutex
  std::vector<proto::ServerMessage> handled;  // guarded by mutex
  std::atomic<int> sessions_ended_calls{0};
};

TEST_F(RendezvousClientTest, RegistersSavesTheAssignedIdAndReusesItAtTheNextStart) {
  queued_before_start = {presence_query(1), presence_query(2), presence_query(3)};
  start_client();
  const auto online = wait_for_kind(Kind::Online);
  ASSERT_TRUE(online);
  const uint64_t id = online->device_id;
  EXPECT_TRUE(proto::check_device_id(id));
  EXPECT_EQ(load_device_id(dir.path()), id);
  EXPECT_EQ(service->device_id_of(identity->public_key()), id);
  EXPECT_EQ(wait_statuses(1)[0].status, RendezvousStatus::connecting());
  ASSERT_TRUE(registration->borrow().has_value());
  EXPECT_EQ(registration->borrow()->device_id, id);

  auto registers = received(proto::ClientMessage::kRegister);
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_EQ(registers[0].register_().device_id(), 0u);
  EXPECT_TRUE(registers[0].register_().has_flags());
  ASSERT_EQ(registers[0].register_().candidates_size(), 1);
  EXPECT_EQ(registers[0].register_().candidates(0).priority(), 42u);
  EXPECT_EQ(registers[0].register_().candidates(0).address().port(),
            socket->demux_local_addr()->port());

  // Messages queued while the client connected follow the registration, in queue order.
  ASSERT_TRUE(service->wait_until(
      [&] { return received(proto::ClientMessage::kPresenceQuery).size() == 3; }, kLimit));
  const auto all = service->received();
  std::vector<uint64_t> order;
  for (const auto& r : all) {
    if (r.message.has_presencequery()) order.push_back(r.message.presencequery().query_id());
  }
  EXPECT_EQ(order, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(all[1].message.has_register_());
  // The service's answers reach the core's handler.
  ASSERT_TRUE(service->wait_until(
      [&] {
        std::lock_guard lock(mutex);
        return handled.size() == 3;
      },
      kLimit));

  stop_client();
  EXPECT_FALSE(registration->borrow().has_value()) << "registration cleared at the end";

  // The next start presents the saved ID and is confirmed under it.
  const size_t before = status_count();
  start_client();
  const auto again = wait_for_kind(Kind::Online, before);
  ASSERT_TRUE(again);
  registers = received(proto::ClientMessage::kRegister);
  ASSERT_EQ(registers.size(), 2u);
  EXPECT_EQ(registers[1].register_().device_id(), id);
  EXPECT_EQ(load_device_id(dir.path()), id);
}

TEST_F(RendezvousClientTest, RelayOnlyRegistersWithoutCandidatesAndKeepsTheRelays) {
  relay_only = true;
  service->configure([](auto& k) {
    auto* relay = k.relays.add_relays();
    relay->set_relay_id("relay-a");
    relay->set_region("eu");
  });
  start_client();
  ASSERT_TRUE(wait_for_kind(Kind::Online));
  ASSERT_TRUE(service->wait_until([&] { return registration->borrow().has_value(); }, kLimit));
  const auto held = registration->borrow();
  ASSERT_EQ(held->relays.size(), 1u);
  EXPECT_EQ(held->relays[0].relay_id(), "relay-a");
  const auto registers = received(proto::ClientMessage::kRegister);
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_EQ(registers[0].register_().candidates_size(), 0);
  EXPECT_TRUE(registers[0].register_().flags().relay_only());
}

TEST_F(RendezvousClientTest, AServiceWithAnotherKeyIsRefusedBeforeAnyApplicationData) {
  service = start_service({.present_other_key = true});
  start_client();
  const auto offline = wait_for_kind(Kind::Offline);
  ASSERT_TRUE(offline);
  EXPECT_GE(offline->retry_delay, timings.initial_backoff);
  EXPECT_EQ(service->connections_accepted(), 0u);
  EXPECT_TRUE(service->received().empty());
  EXPECT_EQ(load_device_id(dir.path()), 0u);
}

TEST_F(RendezvousClientTest, RefusalsGiveTheirStatusAndRetryTime) {
  struct Case {
    const char* name;
    int32_t reason;
    uint32_t retry_after_ms;
    bool at_hello;
    RendezvousStatus expected;
    bool forgets_id;
  };
  const Case cases[] = {
      {"rate limited", 5, 500, false, RendezvousStatus::offline(500ms), false},
      {"rate limited, short", 5, 50, false, RendezvousStatus::offline(200ms), false},
      {"busy before hello", 6, 0, true, RendezvousStatus::offline(200ms), false},
      {"bad signature", 1, 0, false, RendezvousStatus::offline(200ms), false},
      {"unknown reason 9", 9, 0, false, RendezvousStatus::offline(200ms), false},
      {"key mismatch before hello", 2, 5000, true, RendezvousStatus::offline(100ms), true},
      {"key mismatch", 2, 0, false, RendezvousStatus::offline(100ms), true},
      {"unsupported version", 4, 0, false, RendezvousStatus::update_required(), false},
      {"blocked", 3, 0, false, RendezvousStatus::blocked(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save_device_id(dir.path(), 123'456'789));
    service->configure([&](velm::testing::RendezvousKnobs& k) {
      proto::RegisterRejected rejected;
      rejected.set_reason(static_cast<proto::RegisterRejectReason::Value>(c.reason));
      rejected.set_retry_after_ms(c.retry_after_ms);
      k.reject_hello.reset();
      k.reject_register.reset();
      (c.at_hello ? k.reject_hello : k.reject_register) = rejected;
    });
    const size_t from = status_count();
    start_client();
    const auto statuses = wait_statuses(from + 2);
    ASSERT_GE(statuses.size(), from + 2);
    EXPECT_EQ(statuses[from].status, RendezvousStatus::connecting());
    EXPECT_EQ(statuses[from + 1].status, c.expected) << statuses[from + 1].status.debug_text();
    stop_client();
    EXPECT_EQ(load_device_id(dir.path()), c.forgets_id ? 0u : 123'456'789u);
  }
}

TEST_F(RendezvousClientTest, VersionGateStopsBeforeRegisterAndPassesAnEqualVersion) {
  proto::Version minimum;
  minimum.set_minor(2);
  service->configure([&](auto& k) { k.minimum_app_version = minimum; });
  device_info.mutable_app_version()->set_minor(1);
  start_client();
  const auto statuses = wait_statuses(2);
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].status, RendezvousStatus::update_required());
  EXPECT_TRUE(received(proto::ClientMessage::kRegister).empty());
  EXPECT_EQ(received(proto::ClientMessage::kClientHello).size(), 1u);
  // The wait is 3600 s normally (shortened here): the next attempt comes after it.
  const auto next = wait_statuses(3);
  ASSERT_GE(next.size(), 3u);
  EXPECT_EQ(next[2].status, RendezvousStatus::connecting());
  EXPECT_GE(next[2].at - next[1].at, timings.update_wait);
  stop_client();

  device_info.mutable_app_version()->set_minor(2);
  const size_t from = status_count();
  start_client();
  ASSERT_TRUE(wait_for_kind(Kind::Online, from));
}

TEST_F(RendezvousClientTest, AnAssignedIdFailingTheCheckRegistersWithoutOnline) {
  service->configure([](auto& k) { k.assign_id = 123'456'780; });
  start_client();
  ASSERT_TRUE(service->wait_until([&] { return registration->borrow().has_value(); }, kLimit));
  EXPECT_EQ(load_device_id(dir.path()), 123'456'780u);
  std::this_thread::sleep_for(50ms);
  const auto statuses = wait_statuses(1);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].status, RendezvousStatus::connecting());
  EXPECT_EQ(registration->borrow()->device_id, 123'456'780u);
}

TEST_F(RendezvousClientTest, RefusedConnectionsBackOffOnSchedule) {
  service->configure([](auto& k) { k.refuse_connections = true; });
  start_client();
  // Six failed attempts: Connecting and Offline each.
  const auto statuses = wait_statuses(12);
  ASSERT_GE(statuses.size(), 12u);
  const Millis bases[] = {20ms, 40ms, 80ms, 160ms, 160ms, 160ms};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const TimedStatus& connecting = statuses[2 * i];
    const TimedStatus& offline = statuses[2 * i + 1];
    EXPECT_EQ(connecting.status.kind, Kind::Connecting);
    ASSERT_EQ(offline.status.kind, Kind::Offline);
    EXPECT_GE(offline.status.retry_delay, bases[i]);
    EXPECT_LE(offline.status.retry_delay, bases[i] + bases[i] / 4);
    if (2 * i + 2 < statuses.size()) {
      EXPECT_GE(statuses[2 * i + 2].at - offline.at, offline.status.retry_delay);
    }
  }
  EXPECT_TRUE(service->wait_until([&] { return service->connections_refused() >= 6; }, kLimit));
}

TEST_F(RendezvousClientTest, ASilentServiceEndsTheAttemptAfterTheAnswerTime) {
  service->configure([](auto& k) { k.silent = true; });
  start_client();
  const auto statuses = wait_statuses(2);
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].status.kind, Kind::Offline);
  EXPECT_GE(statuses[1].at - statuses[0].at, timings.answer_time);
}

TEST_F(RendezvousClientTest, BlockedWaitsWithoutOfflineAndEndsSessions) {
  service->configure([](auto& k) {
    proto::RegisterRejected rejected;
    rejected.set_reason(proto::RegisterRejectReason::Blocked);
    k.reject_register = rejected;
  });
  start_client();
  const auto statuses = wait_statuses(4);
  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(statuses[0].status, RendezvousStatus::connecting());
  EXPECT_EQ(statuses[1].status, RendezvousStatus::blocked());
  EXPECT_EQ(statuses[2].status, RendezvousStatus::connecting());
  EXPECT_EQ(statuses[3].status, RendezvousStatus::blocked());
  EXPECT_GE(statuses[2].at - statuses[1].at, timings.blocked_wait);
  EXPECT_TRUE(service->wait_until([&] { return sessions_ended_calls.load() >= 2; }, kLimit));
}

TEST_F(RendezvousClientTest, StopClosesWithShutdownAndPublishesNothingMore) {
  start_client();
  const auto online = wait_for_kind(Kind::Online);
  ASSERT_TRUE(online);
  const size_t before = status_count();
  stop_client();
  ASSERT_TRUE(service->wait_until([&] { return !service->closed_connections().empty(); }, kLimit));
  const auto closed = service->closed_connections();
  EXPECT_EQ(closed[0].reason.kind(), net::ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(closed[0].reason.code(), 0u);
  EXPECT_EQ(closed[0].reason.reason(), "shutdown");
  EXPECT_EQ(status_count(), before);
  EXPECT_FALSE(registration->borrow().has_value());
}

TEST_F(RendezvousClientTest, DeviceBlockedFlushesTheQueuedResultBeforeClosing) {
  handler = [this](const proto::ServerMessage& message) {
    if (message.has_operatorcommand() && message.operatorcommand().has_deviceblocked()) {
      outbox->send(proto::make_client_message(
          proto::sessions_ended_result(message.operatorcommand().command_id(), 0)));
      return ServerMessageVerdict::Blocked;
    }
    return ServerMessageVerdict::Continue;
  };
  start_client();
  const auto online = wait_for_kind(Kind::Online);
  ASSERT_TRUE(online);

  proto::ServerMessage command;
  command.mutable_operatorcommand()->set_command_id(77);
  command.mutable_operatorcommand()->mutable_deviceblocked();
  ASSERT_TRUE(service->push(online->device_id, command));
  ASSERT_TRUE(wait_for_kind(Kind::Blocked));
  const auto results = received(proto::ClientMessage::kOperatorCommandResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].operatorcommandresult().command_id(), 77u);
  EXPECT_EQ(results[0].operatorcommandresult().detail(), "0 sessions ended");
  EXPECT_TRUE(service->wait_until([&] { return sessions_ended_calls.load() >= 1; }, kLimit));
  // Nothing published in between: Connecting, Online, Blocked.
  const auto statuses = wait_statuses(3);
  EXPECT_EQ(statuses[2].status, RendezvousStatus::blocked());
}

TEST_F(RendezvousClientTest, ServerClosingTheConnectionGivesOfflineAndReconnects) {
  start_client();
  const auto online = wait_for_kind(Kind::Online);
  ASSERT_TRUE(online);
  ASSERT_TRUE(service->disconnect(online->device_id, 5, "bye"));
  const auto offline = wait_for_kind(Kind::Offline);
  ASSERT_TRUE(offline);
  EXPECT_LE(offline->retry_delay, timings.initial_backoff + timings.initial_backoff / 4);
  EXPECT_TRUE(wait_for_kind(Kind::Online, 3));
}

TEST_F(RendezvousClientTest, MessagesQueuedWhileWaitingAreDiscarded) {
  service->configure([](auto& k) {
    proto::RegisterRejected rejected;
    rejected.set_reason(proto::RegisterRejectReason::Blocked);
    k.reject_register = rejected;
  });
  start_client();
  ASSERT_TRUE(wait_for_kind(Kind::Blocked));
  outbox->send(presence_query(5));
  service->configure([](auto& k) { k.reject_register.reset(); });
  const auto online = wait_for_kind(Kind::Online);
  ASSERT_TRUE(online);
  outbox->send(presence_query(6));
  ASSERT_TRUE(service->wait_until(
      [&] { return !received(proto::ClientMessage::kPresenceQuery).empty(); }, kLimit));
  const auto queries = received(proto::ClientMessage::kPresenceQuery);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].presencequery().query_id(), 6u);
}

TEST_F(RendezvousClientTest, UnusableServerTextsFailBeforeAnyConnection) {
  const std::string port = std::to_string(service->address().port());
  const std::string texts[] = {"127.0.0.1", "[::1]:" + port, "127.0.0.1:notaport"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    server_override = text;
    const size_t from = status_count();
    start_client();
    const auto statuses = wait_statuses(from + 2);
    ASSERT_GE(statuses.size(), from + 2);
    EXPECT_EQ(statuses[from + 1].status.kind, Kind::Offline);
    stop_client();
  }
  EXPECT_EQ(service->connections_accepted(), 0u);
}

TEST_F(RendezvousClientTest, TheServiceEndsByItselfAfterItsLifetime) {
  velm::testing::RendezvousServiceOptions options;
  options.lifetime = 50ms;
  auto short_lived = RendezvousService::start(pool.get_executor(), options);
  ASSERT_TRUE(short_lived);
  EXPECT_TRUE((*short_lived)->wait_until([&] { return (*short_lived)->stopped(); }, kLimit));
}

// A second device on the same endpoint that accepts every incoming connection with one
// host candidate of its own.
class AnsweringDevice {
 public:
  // Registers with the fixture's service from a folder and identity of its own.
  explicit AnsweringDevice(RendezvousClientTest& fixture) {
    auto ex = fixture.pool.get_executor();
    auto [stop_tx, stop_rx] = net::make_watch<bool>(ex, false);
    stop_.emplace(std::move(stop_tx));
    auto [registration_tx, registration_rx] =
        net::make_watch<std::optional<Registration>>(ex, std::nullopt);
    auto [tx, rx] = net::make_unbounded_channel<proto::ClientMessage>(ex);
    auto shared =
        fixture.base_shared(identity_, dir_.path(), std::move(stop_rx),
                            std::make_shared<RegistrationWatch>(std::move(registration_tx)));
    shared->publish_status = [](const RendezvousStatus&) {};
    shared->handle_server_message = [this, tx](const proto::ServerMessage& message) mutable {
      if (message.has_incomingconnection()) {
        {
          std::lock_guard lock(mutex_);
          announced_.push_back(message.incomingconnection());
        }
        proto::IncomingAnswer answer;
        answer.set_session_id(message.incomingconnection().session_id());
        answer.set_accepted(true);
        auto* candidate = answer.add_candidates();
        candidate->set_kind(proto::CandidateKind::Host);
        *candidate->mutable_address() =
            net::ip_to_bytes(UdpEndpoint(asio::ip::make_address_v4("127.0.0.1"), 4444));
        tx.send(proto::make_client_message(std::move(answer)));
      }
      return ServerMessageVerdict::Continue;
    };
    task_ = net::spawn_task(ex, run_rendezvous_client(std::move(shared), std::move(rx)));
  }
  ~AnsweringDevice() {
    stop_->send(true);
    const auto deadline = Clock::now() + kLimit;
    while (!task_->outcome() && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
  }

  std::vector<proto::IncomingConnection> announced() {
    std::lock_guard lock(mutex_);
    return announced_;
  }

  net::PublicKey public_key() const { return identity_->public_key(); }

 private:
  net::testing::TempDir dir_;
  std::shared_ptr<const net::IdentityKey> identity_ =
      std::make_shared<const net::IdentityKey>(std::move(net::generate_identity().value()));
  std::optional<net::WatchSender<bool>> stop_;
  std::optional<net::TaskHandle> task_;
  std::mutex mutex_;
  std::vector<proto::IncomingConnection> announced_;  // guarded by mutex_
};

TEST_F(RendezvousClientTest, ServiceBrokersConnectsAndAnswersPresence) {
  proto::RelayEndpoint relay;
  relay.set_relay_id("relay-1");
  *relay.mutable_udp_address() =
      net::ip_to_bytes(UdpEndpoint(asio::ip::make_address_v4("127.0.0.1"), 9));
  service->configure([&](auto& k) { k.session_relay = relay; });

  // The target device.
  AnsweringDevice target(*this);
  ASSERT_TRUE(service->wait_until(
      [&] { return service->device_id_of(target.public_key()).has_value(); }, kLimit));
  const uint64_t target_id = *service->device_id_of(target.public_key());
  ASSERT_TRUE(service->wait_until([&] { return service->online(target_id); }, kLimit));

  start_client();
  const auto online = wait_for_kind(Kind::Online);
  ASSERT_TRUE(online);
  const uint64_t own_id = online->device_id;

  const proto::Permissions control = [] {
    proto::Permissions p;
    p.set_view(true);
    p.set_control(true);
    return p;
  }();
  const std::vector<proto::Candidate> own_candidates(1);
  outbox->send(proto::make_client_message(proto::make_connect_request(
      11, target_id, own_candidates, proto::NatMapping::Unspecified, false, control)));
  outbox->send(proto::make_client_message(proto::make_connect_request(
      12, 999'999'999'0, {}, proto::NatMapping::Unspecified, false, control)));
  outbox->send(proto::make_client_message(
      proto::make_connect_request(13, own_id, {}, proto::NatMapping::Unspecified, false, control)));
  const uint64_t asked[] = {target_id, 100'000'006};
  outbox->send(proto::make_client_message(proto::make_presence_query(21, asked)));

  auto answers = [&] {
    std::lock_guard lock(mutex);
    std::map<uint64_t, proto::ServerMessage> by_id;
    for (const auto& m : handled) {
      if (m.has_connectresponse()) by_id[m.connectresponse().request_id()] = m;
      if (m.has_presenceresult()) by_id[m.presenceresult().query_id()] = m;
    }
    return by_id;
  };
  ASSERT_TRUE(service->wait_until([&] { return answers().size() == 4; }, kLimit));
  const auto by_id = answers();

  // The offer: the target's key, its answer's candidates plus where the service saw it, a
  // relay with a token the service signed, and the check key the target got too.
  const proto::ConnectResponse& response = by_id.at(11).connectresponse();
  auto checked = proto::read_connect_response(response);
  ASSERT_TRUE(checked);
  EXPECT_TRUE(
      std::equal(checked->peer_key.begin(), checked->peer_key.end(), target.public_key().begin()));
  const proto::PeerOffer& offer = *checked->offer;
  ASSERT_EQ(offer.peer_candidates_size(), 2);
  EXPECT_EQ(offer.peer_candidates(0).address().port(), 4444u);
  EXPECT_EQ(offer.peer_candidates(1).kind(), proto::CandidateKind::ServerReflexive);
  EXPECT_EQ(offer.peer_candidates(1).address().port(), socket->demux_local_addr()->port());
  ASSERT_TRUE(offer.has_relay());
  EXPECT_EQ(offer.relay().endpoint().relay_id(), "relay-1");
  const std::string& token = offer.relay().token().token();
  const std::string& signature = offer.relay().token().signature();
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(net::verify_signature(
      service->public_key(),
      net::ByteView(reinterpret_cast<const uint8_t*>(token.data()), token.size()),
      std::span<const uint8_t, 64>(reinterpret_cast<const uint8_t*>(signature.data()), 64)));
  EXPECT_EQ(offer.check_key().size(), 32u);

  const auto announced = target.announced();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].session_id(), offer.session_id());
  EXPECT_EQ(announced[0].controller_device_id(), own_id);
  EXPECT_EQ(announced[0].check_key(), offer.check_key());
  EXPECT_EQ(announced[0].controller_key().ed25519(),
            std::string(identity->public_key().begin(), identity->public_key().end()));
  EXPECT_EQ(announced[0].controller_candidates_size(), 2);
  EXPECT_EQ(announced[0].purpose(), proto::SessionPurpose::RemoteControl);

  EXPECT_EQ(by_id.at(12).connectresponse().error().reason(),
            proto::ConnectErrorReason::TargetNotFound);
  EXPECT_EQ(by_id.at(13).connectresponse().error().reason(),
            proto::ConnectErrorReason::SelfConnect);
  const proto::PresenceResult& presence = by_id.at(21).presenceresult();
  ASSERT_EQ(presence.devices_size(), 2);
  EXPECT_EQ(presence.devices(0).state(), proto::PresenceState::Online);
  EXPECT_EQ(presence.devices(1).state(), proto::PresenceState::Offline);
}

TEST_F(RendezvousClientTest, ServiceKnobsForLateAndMalformedOffers) {
  AnsweringDevice target(*this);
  ASSERT_TRUE(service->wait_until(
      [&] { return service->device_id_of(target.public_key()).has_value(); }, kLimit));
  const uint64_t target_id = *service->device_id_of(target.public_key());
  ASSERT_TRUE(service->wait_until([&] { return service->online(target_id); }, kLimit));
  start_client();
  ASSERT_TRUE(wait_for_kind(Kind::Online));

  auto response_to = [&](uint64_t request_id) -> std::optional<proto::ConnectResponse> {
    std::lock_guard lock(mutex);
    for (const auto& m : handled) {
      if (m.has_connectresponse() && m.connectresponse().request_id() == request_id) {
        return m.connectresponse();
      }
    }
    return std::nullopt;
  };
  const proto::Permissions view;

  service->configure([](auto& k) { k.malformed_offer = true; });
  outbox->send(proto::make_client_message(
      proto::make_connect_request(31, target_id, {}, proto::NatMapping::Unspecified, true, view)));
  ASSERT_TRUE(service->wait_until([&] { return response_to(31).has_value(); }, kLimit));
  const auto malformed = proto::read_connect_response(*response_to(31));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, proto::ConnectAnswerError::Kind::BadSessionId);

  service->configure([](auto& k) {
    k.malformed_offer = false;
    k.answer_delay = 300ms;
  });
  const auto sent = Clock::now();
  outbox->send(proto::make_client_message(
      proto::make_connect_request(32, target_id, {}, proto::NatMapping::Unspecified, true, view)));
  ASSERT_TRUE(service->wait_until([&] { return response_to(32).has_value(); }, kLimit));
  EXPECT_GE(Clock::now() - sent, 300ms);
  EXPECT_TRUE(proto::read_connect_response(*response_to(32)));
}

TEST_F(RendezvousClientTest, ServiceKnobsForBrokeringFailures) {
  start_client();
  const auto online = wait_for_kind(Kind::Online);
  ASSERT_TRUE(online);
  const proto::Permissions view;
  struct Case {
    const char* name;
    std::function<void(velm::testing::RendezvousKnobs&)> knob;
    std::optional<proto::ConnectErrorReason::Value> expected;  // none: no answer at all
  };
  const Case cases[] = {
      {"refused", [](auto& k) { k.connect_error = proto::ConnectErrorReason::RateLimited; },
       proto::ConnectErrorReason::RateLimited},
      {"silent", [](auto& k) { k.connect_silent = true; }, std::nullopt},
  };
  uint64_t request_id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->configure([&](auto& k) {
      k = {};
      c.knob(k);
    });
    ++request_id;
    outbox->send(proto::make_client_message(proto::make_connect_request(
        request_id, 100'000'006, {}, proto::NatMapping::Unspecified, true, view)));
    auto answer = [&]() -> std::optional<proto::ConnectResponse> {
      std::lock_guard lock(mutex);
      for (const auto& m : handled) {
        if (m.has_connectresponse() && m.connectresponse().request_id() == request_id) {
          return m.connectresponse();
        }
      }
      return std::nullopt;
    };
    const bool answered =
        service->wait_until([&] { return answer().has_value(); }, c.expected ? kLimit : 200ms);
    ASSERT_EQ(answered, c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(answer()->error().reason(), *c.expected);
    }
    ASSERT_TRUE(service->wait_until(
        [&] {
          for (const auto& m : received(proto::ClientMessage::kConnectRequest)) {
            if (m.connectrequest().request_id() == request_id) return true;
          }
          return false;
        },
        kLimit));
  }
}

TEST_F(RendezvousClientTest, AHangingLookupEndsAtTheResolutionLimit) {
  hold_lookups = true;
  timings.resolve_time = 150ms;
  start_client();
  const auto offline = wait_for_kind(Kind::Offline);
  ASSERT_TRUE(offline);
  const auto seen = wait_statuses(2);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].status.kind, Kind::Connecting);
  EXPECT_EQ(seen[1].status.kind, Kind::Offline);
  EXPECT_GE(seen[1].at - seen[0].at, timings.resolve_time);
  EXPECT_EQ(service->connections_accepted(), 0u);
  std::lock_guard lock(mutex);
  ASSERT_FALSE(held_lookups.empty());
  EXPECT_EQ(held_lookups[0].first, service->server_text());
}

TEST_F(RendezvousClientTest, StopEndsAHangingLookupAtOnce) {
  hold_lookups = true;
  timings.resolve_time = 60s;
  start_client();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kLimit, [&] { return !held_lookups.empty(); }));
  }
  const size_t before = status_count();
  const auto stopped_at = Clock::now();
  stop_client();  // fails unless the task ends within kLimit, far below the 60 s limit
  EXPECT_LT(Clock::now() - stopped_at, 5s);
  EXPECT_EQ(status_count(), before);
  // The abandoned lookup may still answer; nothing is waiting for it.
  std::lock_guard lock(mutex);
  held_lookups[0].second({}, {UdpEndpoint(asio::ip::make_address_v4("127.0.0.1"), 1)});
}

}  // namespace
}  // namespace velm::core
