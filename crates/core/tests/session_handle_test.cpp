#include "velm/core/session/session_handle.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "support/session_fixture.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using testing::session_id_of;
using testing::snapshot_of;
using Code = proto::SessionEndCode;

std::string bytes_of(const SessionId& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

class SessionRegistry : public testing::SessionFixture {};

TEST_F(SessionRegistry, StartRegistersAnnouncesAndReportsTheSession) {
  EXPECT_TRUE(list_sessions(*core.shared).empty());
  const SessionSnapshot snapshot =
      snapshot_of(session_id_of(3), proto::PeerRole::Controlled, proto::PathKind::DirectLan);
  auto session = start_scripted(snapshot);

  // Registered when start_session returns.
  EXPECT_EQ(find_session(*core.shared, snapshot.session_id), session.handle);
  const std::string id_bytes = bytes_of(snapshot.session_id);
  EXPECT_EQ(find_session(*core.shared, std::span(reinterpret_cast<const uint8_t*>(id_bytes.data()),
                                                 id_bytes.size())),
            session.handle);
  EXPECT_EQ(find_session(*core.shared, session_id_of(4)), nullptr);
  EXPECT_EQ(find_session(*core.shared, std::span(reinterpret_cast<const uint8_t*>(id_bytes.data()),
                                                 id_bytes.size() - 1)),
            nullptr);
  EXPECT_EQ(list_sessions(*core.shared), std::vector{session.handle});
  EXPECT_FALSE(session_has_ended(*session.handle));

  auto started = next_event();
  ASSERT_TRUE(started.has_value());
  const auto* event = std::get_if<EngineEvent::SessionStarted>(&started->value);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->snapshot.session_id, snapshot.session_id);
  EXPECT_EQ(event->snapshot.peer_name, "peer device");
  EXPECT_EQ(event->snapshot.sas, "123 456");
  EXPECT_EQ(event->snapshot.path, proto::PathKind::DirectLan);
  EXPECT_TRUE(event->snapshot.by_password);

  const SessionSnapshot copy = snapshot_session(*session.handle);
  EXPECT_EQ(copy.peer_id, snapshot.peer_id);
  EXPECT_EQ(copy.peer_platform, proto::DevicePlatform::Linux);
  EXPECT_EQ(copy.permissions.SerializeAsString(), snapshot.permissions.SerializeAsString());

  auto list = reports(core.outbox);
  ASSERT_EQ(kinds_of(list), std::vector<int32_t>{2});
  EXPECT_EQ(list[0].session_id(), id_bytes);
  EXPECT_EQ(list[0].role(), proto::PeerRole::Controlled);
  EXPECT_EQ(list[0].path(), proto::PathKind::DirectLan);
  EXPECT_TRUE(list[0].permissions().chat());
  EXPECT_EQ(list[0].bytes_sent(), 0u);
}

TEST_F(SessionRegistry, EndCodeIsStoredAfterTheEventAndTheRemoval) {
  auto session = start_scripted(snapshot_of(session_id_of(5), proto::PeerRole::Controller));
  (void)queued_events();
  session.peer->close(4, "");
  // Spin rather than sleep, so the check follows the store as closely as it can.
  const auto deadline = std::chrono::steady_clock::now() + testing::kWaitLimit;
  while (!session_has_ended(*session.handle)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  }
  // Whoever sees the end code finds the event already sent and the entry gone.
  const auto events = queued_events();
  ASSERT_EQ(events.size(), 1u);
  const auto* ended = std::get_if<EngineEvent::SessionEnded>(&events[0].value);
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->session_id, session_id_of(5));
  EXPECT_EQ(ended->reason, Code::Timeout);
  EXPECT_EQ(find_session(*core.shared, session_id_of(5)), nullptr);
  EXPECT_TRUE(list_sessions(*core.shared).empty());
}

// What a consumer of the core's events finds the moment SessionEnded reaches it.
struct SeenAtTheEvent {
  SessionEndCode reason = Code::Unspecified;
  bool ended = false;
  bool registered = true;
};

// Waits on the core's events for SessionEnded of `handle`'s session and looks at the session
// before doing anything else, as the bridge would.
asio::awaitable<SeenAtTheEvent> look_at_the_end(std::shared_ptr<CoreShared> core,
                                                net::UnboundedReceiver<EngineEvent>& events,
                                                std::shared_ptr<SessionHandle> handle,
                                                std::atomic<bool>& waiting) {
  const SessionId id = snapshot_session(*handle).session_id;
  for (;;) {
    waiting = true;
    std::optional<EngineEvent> event = co_await events.receive();
    if (!event) co_return SeenAtTheEvent{};
    const auto* ended = std::get_if<EngineEvent::SessionEnded>(&event->value);
    if (ended == nullptr || ended->session_id != id) continue;
    co_return SeenAtTheEvent{ended->reason, session_has_ended(*handle),
                             find_session(*core, id) != nullptr};
  }
}

TEST_F(SessionRegistry, WhoeverReceivesSessionEndedSeesTheSessionEnded) {
  // A consumer waiting on the runtime is often resumed in place by the event's wake-up, on the
  // very thread that ends the session; one that is not races the end from another thread.
  // Many rounds give both a chance.
  for (uint8_t seed = 20; seed < 84; ++seed) {
    SCOPED_TRACE(static_cast<int>(seed));
    auto session = start_scripted(snapshot_of(session_id_of(seed), proto::PeerRole::Controller));
    (void)queued_events();
    std::atomic<bool> waiting{false};
    auto seen =
        asio::co_spawn(runtime, look_at_the_end(core.shared, core.events, session.handle, waiting),
                       asio::use_future);
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    session.peer->close(4, "");
    ASSERT_EQ(seen.wait_for(testing::kWaitLimit), std::future_status::ready);
    const SeenAtTheEvent at_the_event = seen.get();
    EXPECT_EQ(at_the_event.reason, Code::Timeout);
    EXPECT_TRUE(at_the_event.ended);
    EXPECT_FALSE(at_the_event.registered);
  }
}

TEST_F(SessionRegistry, OnlyTheOwnerRemovesTheEntry) {
  const SessionId id = session_id_of(7);
  auto older = start_scripted(snapshot_of(id, proto::PeerRole::Controlled));
  auto newer = start_scripted(snapshot_of(id, proto::PeerRole::Controlled));
  EXPECT_EQ(find_session(*core.shared, id), newer.handle);
  EXPECT_EQ(list_sessions(*core.shared).size(), 1u);

  older.peer->close(0, "");
  ASSERT_EQ(end_code(*older.handle), Code::RemoteDisconnect);
  EXPECT_EQ(find_session(*core.shared, id), newer.handle);
  EXPECT_FALSE(session_has_ended(*newer.handle));

  newer.peer->close(0, "");
  ASSERT_EQ(end_code(*newer.handle), Code::RemoteDisconnect);
  EXPECT_EQ(find_session(*core.shared, id), nullptr);
}

TEST_F(SessionRegistry, ReportCarriesFiguresOnlyWhereTheyBelong) {
  const SessionSnapshot snapshot = snapshot_of(session_id_of(1), proto::PeerRole::Controller);
  const SessionStatistics figures{{.udp_tx_bytes = 7, .udp_rx_bytes = 9},
                                  std::chrono::microseconds(5'000'000'000),  // over 32 bits
                                  1500ms + 999'999ns};
  struct Case {
    SessionReportKind kind;
    std::optional<SessionStatistics> statistics;
    SessionEndCode end_reason;
    uint64_t elapsed_ms;
    uint32_t rtt_us;
    int32_t end_reason_sent;
  };
  const Case cases[] = {
      {SessionReportKind::Periodic, figures, Code::Unspecified, 1500, 4'294'967'295u, 0},
      {SessionReportKind::Ended, figures, Code::TerminatedByOperator, 1500, 4'294'967'295u,
       Code::TerminatedByOperator},
      {SessionReportKind::Ended, std::nullopt, Code::NetworkLost, 0, 0, Code::NetworkLost},
      {SessionReportKind::PathChanged, figures, Code::NetworkLost, 0, 0, 0},
      {SessionReportKind::AuthFailed, std::nullopt, Code::Unspecified, 0, 0, Code::AuthFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    send_session_report(*core.shared, snapshot, c.kind, c.statistics, c.end_reason);
    auto list = reports(core.outbox);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].event(), static_cast<int32_t>(c.kind));
    EXPECT_EQ(list[0].elapsed_ms(), c.elapsed_ms);
    EXPECT_EQ(list[0].rtt_us(), c.rtt_us);
    EXPECT_EQ(list[0].bytes_sent(), c.elapsed_ms == 0 ? 0u : 7u);
    EXPECT_EQ(list[0].end_reason(), c.end_reason_sent);
  }
}

}  // namespace
}  // namespace velm::core
