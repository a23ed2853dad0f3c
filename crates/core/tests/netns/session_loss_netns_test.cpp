// A whole session over a lossy direct path: the controlled device sits behind a gate that drops
// a seeded share of the datagrams between it and its peer, and the control stream still carries
// every chat message once and in order.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "netns/chat_traffic.hpp"
#include "netns/late_gate.hpp"
#include "netns/two_core_fixture.hpp"
#include "support/link_simulator.hpp"
#include "velm/core/path/path_route.hpp"
#include "velm/core/session/session_handle.hpp"

namespace velm::core::testing {
namespace {

const std::string kPermanent = "correct horse battery";

// Once seen to hang: both directions stopped delivering chat a few seconds into the loss and
// end_all_sessions ended nothing within 20 s (VELM_LINK_SEED=11742350873212684785 replays the
// gate's drops; which packet meets which drop still depends on timing).
TEST_F(TwoCores, ChatArrivesOnceAndInOrderAtFivePercentLossForThirtySeconds) {
  const uint64_t seed = net::testing::link_seed_from_environment();
  SCOPED_TRACE(net::testing::link_seed_note(seed));
  Device& controller = start_device("controller");
  LateGate gate(pool.get_executor(), service->address(), seed);
  gate.open();
  DeviceOptions behind_gate;
  behind_gate.permanent_password = kPermanent;
  behind_gate.server = endpoint_text(gate.inside());
  Device& controlled = start_device("controlled", behind_gate);

  auto result = connect(controller, controlled, kPermanent);
  ASSERT_TRUE(result) << result.error().debug();
  const std::shared_ptr<SessionHandle> mine = *result;
  const SessionId id = snapshot_session(*mine).session_id;
  ASSERT_TRUE(started_event(controlled, id));
  const std::shared_ptr<SessionHandle> theirs = find_session(*controlled.core, id);
  ASSERT_TRUE(theirs);
  // Through the gate, not the relay: the loss is on the session's own path.
  ASSERT_EQ(snapshot_session(*mine).path, proto::PathKind::DirectLan);

  gate.set_loss(0.05);
  {
    ChatTraffic to_controlled(mine, theirs);
    ChatTraffic to_controller(theirs, mine);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    to_controlled.stop_sending();
    to_controller.stop_sending();

    // One message every 20 ms for 30 s; a loaded machine sends fewer.
    EXPECT_GT(to_controlled.sent(), 500u);
    EXPECT_GT(to_controller.sent(), 500u);
    EXPECT_EQ(to_controlled.received(std::chrono::seconds(20)), one_to(to_controlled.sent()));
    EXPECT_EQ(to_controller.received(std::chrono::seconds(20)), one_to(to_controller.sent()));
  }
  EXPECT_GT(gate.dropped_count(), 0u) << "the gate dropped nothing: the test proved nothing";
  EXPECT_FALSE(session_has_ended(*mine));
  EXPECT_FALSE(session_has_ended(*theirs));
  EXPECT_EQ(snapshot_session(*mine).path, proto::PathKind::DirectLan);

  EXPECT_EQ(end_all_sessions(*controller.core, proto::SessionEndCode::LocalDisconnect), 1u);
  EXPECT_EQ(end_code(controller, id), proto::SessionEndCode::LocalDisconnect);
  EXPECT_EQ(end_code(controlled, id), proto::SessionEndCode::RemoteDisconnect);
  // The gate's sockets go with this test; the device behind it must stop first.
  stop(controlled);
}

}  // namespace
}  // namespace velm::core::testing
