// The path a whole session takes: the relay when neither side offers an address, and the move
// from the relay to a direct path that opens late, while the control stream keeps flowing.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netns/chat_traffic.hpp"
#include "netns/late_gate.hpp"
#include "netns/two_core_fixture.hpp"
#include "velm/core/path/path_route.hpp"
#include "velm/core/session/session_handle.hpp"

namespace velm::core::testing {
namespace {

using Kind = proto::SessionReportEvent;
using Clock = std::chrono::steady_clock;

const std::string kPermanent = "correct horse battery";

TEST_F(TwoCores, RelayOnlyOnBothSidesTakesTheRelay) {
  DeviceOptions relay_only;
  relay_only.relay_only = true;
  DeviceOptions protected_relay_only = relay_only;
  protected_relay_only.permanent_password = kPermanent;
  Device& controlled = start_device("controlled", protected_relay_only);
  Device& controller = start_device("controller", relay_only);

  auto result = connect(controller, controlled, kPermanent);
  ASSERT_TRUE(result) << result.error().debug();
  const SessionSnapshot mine = snapshot_session(**result);
  auto theirs = started_event(controlled, mine.session_id);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(mine.path, proto::PathKind::RelayUdp);
  EXPECT_EQ(theirs->snapshot.path, proto::PathKind::RelayUdp);
  EXPECT_GT(relay->counters().forwarded, 0u);

  // Neither device told the service an address of its own.
  int registers = 0;
  int requests = 0;
  int answers = 0;
  for (const auto& received : service->received()) {
    const auto& m = received.message;
    if (m.has_register_()) {
      ++registers;
      EXPECT_TRUE(m.register_().flags().relay_only());
      EXPECT_EQ(m.register_().candidates_size(), 0);
    } else if (m.has_connectrequest()) {
      ++requests;
      EXPECT_TRUE(m.connectrequest().relay_only());
      EXPECT_EQ(m.connectrequest().candidates_size(), 0);
    } else if (m.has_incominganswer()) {
      ++answers;
      EXPECT_TRUE(m.incominganswer().accepted());
      EXPECT_EQ(m.incominganswer().candidates_size(), 0);
    }
  }
  EXPECT_EQ(registers, 2);
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(answers, 1);

  EXPECT_EQ(end_all_sessions(*controller.core, proto::SessionEndCode::LocalDisconnect), 1u);
  EXPECT_EQ(end_code(controlled, mine.session_id), proto::SessionEndCode::RemoteDisconnect);
}

TEST_F(TwoCores, DirectPathOpeningLateTakesOverTheSessionOnlyWithinTheWindow) {
  struct Case {
    const char* name;
    std::chrono::milliseconds open_after;  // from the connect's return
    bool moves;
  };
  const Case cases[] = {
      {"opens 2 s after the start", 2s, true},
      {"opens 5 s after the start", 5s, false},
  };
  Device& controller = start_device("controller");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The controlled device sits behind a gate that lets its answers out only when opened:
    // its checks' answers reach the controller late, after the relay was chosen.
    LateGate gate(pool.get_executor(), service->address());
    DeviceOptions behind_gate;
    behind_gate.permanent_password = kPermanent;
    behind_gate.server = endpoint_text(gate.inside());
    Device& controlled =
        start_device("controlled-" + std::to_string(c.open_after.count()), behind_gate);

    auto result = connect(controller, controlled, kPermanent);
    const auto started = Clock::now();
    ASSERT_TRUE(result) << result.error().debug();
    const std::shared_ptr<SessionHandle> mine = *result;
    const SessionId id = snapshot_session(*mine).session_id;
    auto theirs_started = started_event(controlled, id);
    ASSERT_TRUE(theirs_started);
    EXPECT_EQ(snapshot_session(*mine).path, proto::PathKind::RelayUdp);
    EXPECT_EQ(theirs_started->snapshot.path, proto::PathKind::RelayUdp);
    const std::shared_ptr<SessionHandle> theirs = find_session(*controlled.core, id);
    ASSERT_TRUE(theirs);

    ChatTraffic to_controlled(mine, theirs);
    ChatTraffic to_controller(theirs, mine);
    std::this_thread::sleep_until(started + c.open_after);
    gate.open();
    // Past the upgrade window and the controlled side's next look at the address.
    std::this_thread::sleep_until(started +
                                  std::max<std::chrono::milliseconds>(c.open_after + 2s, 6500ms));
    to_controlled.stop_sending();
    to_controller.stop_sending();

    EXPECT_GT(gate.held_count(), 0u) << "the direct answers were held until the gate opened";
    const auto expected_path = c.moves ? proto::PathKind::DirectLan : proto::PathKind::RelayUdp;
    EXPECT_EQ(snapshot_session(*mine).path, expected_path);
    EXPECT_EQ(snapshot_session(*theirs).path, expected_path);
    const std::vector<Kind> running =
        c.moves ? std::vector<Kind>{Kind::PathChosen, Kind::Started, Kind::PathChanged}
                : std::vector<Kind>{Kind::PathChosen, Kind::Started};
    EXPECT_EQ(report_events(id, proto::PeerRole::Controller), running);
    EXPECT_EQ(report_events(id, proto::PeerRole::Controlled), running);

    // Not one control message lost or reordered, in either direction, and the session runs on.
    EXPECT_GT(to_controlled.sent(), 100u);
    EXPECT_EQ(to_controlled.received(3s), one_to(to_controlled.sent()));
    EXPECT_EQ(to_controller.received(3s), one_to(to_controller.sent()));
    EXPECT_FALSE(session_has_ended(*mine));
    EXPECT_FALSE(session_has_ended(*theirs));

    EXPECT_EQ(end_all_sessions(*controller.core, proto::SessionEndCode::LocalDisconnect), 1u);
    EXPECT_EQ(end_code(controller, id), proto::SessionEndCode::LocalDisconnect);
    EXPECT_EQ(end_code(controlled, id), proto::SessionEndCode::RemoteDisconnect);
    ASSERT_TRUE(wait_for_ended_reports(id));
    std::vector<Kind> whole = running;
    whole.push_back(Kind::Ended);
    EXPECT_EQ(report_events(id, proto::PeerRole::Controller), whole);
    EXPECT_EQ(report_events(id, proto::PeerRole::Controlled), whole);
    // The gate's sockets go with this case; the device behind it must stop first.
    stop(controlled);
  }
}

}  // namespace
}  // namespace velm::core::testing
