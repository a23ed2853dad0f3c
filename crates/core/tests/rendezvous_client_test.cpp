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

#include "support/rendezvous_client_fixture.hpp"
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
using testing::kLimit;
using testing::RendezvousClientTest;
using testing::TimedStatus;
using velm::testing::RendezvousService;

proto::ClientMessage presence_query(uint64_t query_id) {
  const uint64_t ids[] = {query_id};
  return proto::make_client_message(proto::make_presence_query(query_id, ids));
}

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
