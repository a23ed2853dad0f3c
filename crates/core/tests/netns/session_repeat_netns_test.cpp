// Many sessions in a row between two cores: each one's connections leave both endpoints, and
// the process does not grow with the number of sessions.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "netns/two_core_fixture.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/net/quic/quic_endpoint.hpp"

namespace velm::core::testing {
namespace {

using EndCode = proto::SessionEndCode;

const std::string kPermanent = "correct horse battery";

// Resident set of this process in bytes (from /proc/self/statm); 0 when unreadable.
size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  size_t resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The endpoint's statistics, read on its strand.
net::EndpointStats endpoint_stats(Device& device) {
  const net::QuicEndpoint endpoint = *device.core->endpoint;
  auto stats = asio::co_spawn(device.runtime->executor(), endpoint.stats(), asio::use_future);
  if (stats.wait_for(10s) != std::future_status::ready) std::abort();
  return stats.get();
}

// Waits until the device's endpoint holds `count` connections (closing and draining ones
// included); the last statistics seen.
net::EndpointStats wait_for_held(Device& device, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  net::EndpointStats stats = endpoint_stats(device);
  while (stats.connections != count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
    stats = endpoint_stats(device);
  }
  return stats;
}

TEST_F(TwoCores, RepeatedSessionsLeaveNoConnectionAndNoGrowth) {
  // Without a relay: the test relay keeps every session's allocation (a socket and its 64 KiB
  // buffer) until it stops, which would hide what the cores keep.
  service->configure([](velm::testing::RendezvousKnobs& knobs) { knobs.relay.reset(); });
  DeviceOptions protected_by;
  protected_by.permanent_password = kPermanent;
  Device& controlled = start_device("controlled", protected_by);
  Device& controller = start_device("controller");
  // Each endpoint holds its connection to the rendezvous service, and nothing else.
  const net::EndpointStats controlled_idle = endpoint_stats(controlled);
  const net::EndpointStats controller_idle = endpoint_stats(controller);
  ASSERT_EQ(controlled_idle.connections, 1u);
  ASSERT_EQ(controller_idle.connections, 1u);
  const size_t live_idle = net::live_quic_connections();

  constexpr int kSessions = 200;
  constexpr int kWarmUp = 20;  // allocator pools and caches settle in the first sessions
  [[maybe_unused]] size_t resident_after_warm_up = 0;  // read only without the sanitizer
  for (int i = 1; i <= kSessions; ++i) {
    SCOPED_TRACE("session " + std::to_string(i));
    auto result = connect(controller, controlled, kPermanent);
    ASSERT_TRUE(result) << result.error().debug();
    const SessionId id = snapshot_session(**result).session_id;
    ASSERT_TRUE(started_event(controlled, id));
    ASSERT_EQ(end_all_sessions(*controller.core, EndCode::LocalDisconnect), 1u);
    ASSERT_EQ(end_code(controller, id), EndCode::LocalDisconnect);
    ASSERT_EQ(end_code(controlled, id), EndCode::RemoteDisconnect);
    result->reset();

    // The session's connection leaves both endpoints (after its closing or draining period)
    // and, with no handle left, stops existing.
    const net::EndpointStats controlled_now =
        wait_for_held(controlled, controlled_idle.connections);
    const net::EndpointStats controller_now =
        wait_for_held(controller, controller_idle.connections);
    ASSERT_EQ(controlled_now.connections, controlled_idle.connections);
    ASSERT_EQ(controlled_now.routes, controlled_idle.routes);
    ASSERT_EQ(controlled_now.pending_incoming, 0u);
    ASSERT_EQ(controller_now.connections, controller_idle.connections);
    ASSERT_EQ(controller_now.routes, controller_idle.routes);
    for (int wait = 0; wait < 500 && net::live_quic_connections() != live_idle; ++wait)
      std::this_thread::sleep_for(2ms);
    ASSERT_EQ(net::live_quic_connections(), live_idle);
    if (i == kWarmUp) resident_after_warm_up = resident_bytes();
  }
#if !defined(__SANITIZE_ADDRESS__)
  // The bound: the test service records every message and the event logs keep every event,
  // about 4 KiB a session, 0.7 MiB over these 180 sessions; a core that kept 16 KiB a session
  // would add 2.9 MiB. (Under the address sanitizer freed memory sits in quarantine, so the
  // resident size says nothing there.)
  const size_t resident_end = resident_bytes();
  ASSERT_GT(resident_after_warm_up, 0u);
  EXPECT_LT(resident_end - std::min(resident_end, resident_after_warm_up), 1536u * 1024)
      << "resident after session " << kWarmUp << ": " << resident_after_warm_up / 1024
      << " KiB, after session " << kSessions << ": " << resident_end / 1024 << " KiB";
#endif
}

}  // namespace
}  // namespace velm::core::testing
