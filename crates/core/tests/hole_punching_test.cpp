#include "velm/core/path/hole_punching.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/thread_pool.hpp>

#include "support/loopback_core.hpp"
#include "support/loopback_peer.hpp"
#include "velm/net/async/sleep.hpp"
#include "velm/net/async/watch.hpp"
#include "velm/proto/demux.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Instant = CheckClock::Instant;

const Bytes kSession(16, 0x5A);
const Bytes kKey(32, 0x77);

UdpEndpoint v4(const char* ip, uint16_t port) {
  return UdpEndpoint(asio::ip::make_address_v4(ip), port);
}

std::vector<UdpEndpoint> addresses(std::size_t n) {
  std::vector<UdpEndpoint> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(v4("192.0.2.1", static_cast<uint16_t>(1000 + i)));
  return out;
}

TEST(CheckSchedule, OrdersChecksByOffsetWithTheLowerAddressFirst) {
  struct Step {
    int ms;
    std::size_t address;
  };
  struct Case {
    std::string name;
    std::size_t addresses;
    std::vector<Step> first_steps;  // the schedule's beginning, in order
    std::size_t total;
    int last_ms;
  };
  const std::vector<Case> cases = {
      {"one address", 1, {{0, 0}, {50, 0}, {150, 0}, {350, 0}, {750, 0}}, 5, 750},
      {"two addresses",
       2,
       {{0, 0},
        {10, 1},
        {50, 0},
        {60, 1},
        {150, 0},
        {160, 1},
        {350, 0},
        {360, 1},
        {750, 0},
        {760, 1}},
       10,
       760},
      // The sixth address's first check and the first address's second both fall at 50 ms.
      {"six addresses",
       6,
       {{0, 0}, {10, 1}, {20, 2}, {30, 3}, {40, 4}, {50, 0}, {50, 5}, {60, 1}},
       30,
       800},
      {"sixteen addresses", 16, {{0, 0}, {10, 1}}, 80, 900},
      {"no address", 0, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<UdpEndpoint> peers = addresses(c.addresses);
    const std::vector<CheckScheduleEntry> schedule = build_check_schedule(peers);
    ASSERT_EQ(schedule.size(), c.total);
    for (std::size_t i = 0; i < c.first_steps.size(); ++i) {
      EXPECT_EQ(schedule[i].offset, std::chrono::milliseconds(c.first_steps[i].ms)) << i;
      EXPECT_EQ(schedule[i].destination, peers[c.first_steps[i].address]) << i;
    }
    if (c.total == 0) continue;
    EXPECT_EQ(schedule.back().offset, std::chrono::milliseconds(c.last_ms));
    EXPECT_TRUE(std::is_sorted(schedule.begin(), schedule.end(),
                               [](const auto& a, const auto& b) { return a.offset < b.offset; }));
    // Every address gets all five of its checks.
    for (const UdpEndpoint& peer : peers) {
      EXPECT_EQ(std::count_if(schedule.begin(), schedule.end(),
                              [&](const auto& e) { return e.destination == peer; }),
                5);
    }
  }
}

TEST(CheckSchedule, EndsAfterTheLatestOffset) {
  // Beyond 16 addresses the stagger pushes checks past 2.5 s: those at exactly 2.5 s still go.
  const std::vector<UdpEndpoint> peers = addresses(260);
  const std::vector<CheckScheduleEntry> schedule = build_check_schedule(peers);
  auto checks_to = [&](std::size_t index) {
    return std::count_if(schedule.begin(), schedule.end(),
                         [&](const auto& e) { return e.destination == peers[index]; });
  };
  EXPECT_EQ(schedule.back().offset, 2500ms);
  EXPECT_EQ(checks_to(175), 5);  // 1750 + 750
  EXPECT_EQ(checks_to(176), 4);  // 1760 + 750 is past the limit
  EXPECT_EQ(checks_to(250), 1);  // only its first check, at 2500
  EXPECT_EQ(checks_to(251), 0);
}

// A check clock in virtual time: each wait records its moment and jumps there at once. Waits
// for moments at or after `gate` last (in real time) until cancelled, which holds the task
// at that check.
class VirtualClock {
 public:
  struct State {
    std::mutex mutex;
    Instant now = Instant{} + 24h;   // guarded by mutex
    Instant gate = Instant::max();   // guarded by mutex
    std::vector<Instant> requested;  // guarded by mutex
  };

  VirtualClock() : state_(std::make_shared<State>()) {}

  Instant start() const { return Instant{} + 24h; }
  void hold_from(std::chrono::milliseconds offset) {
    std::lock_guard lock(state_->mutex);
    state_->gate = start() + offset;
  }
  std::vector<Instant> requested() const {
    std::lock_guard lock(state_->mutex);
    return state_->requested;
  }

  CheckClock clock() const {
    return CheckClock{[s = state_] {
                        std::lock_guard lock(s->mutex);
                        return s->now;
                      },
                      [s = state_](Instant t) { return sleep_until(s, t); }};
  }

 private:
  static asio::awaitable<void> sleep_until(std::shared_ptr<State> s, Instant t) {
    bool held = false;
    {
      std::lock_guard lock(s->mutex);
      s->requested.push_back(t);
      held = t >= s->gate;
      if (!held) s->now = std::max(s->now, t);
    }
    if (!held) co_return;
    co_await net::sleep_for(1h);
  }

  std::shared_ptr<State> state_;
};

class HolePunching : public ::testing::Test {
 protected:
  struct Run {
    std::future<void> done;
    net::WatchSender<bool> stop;
  };

  Run start(std::vector<UdpEndpoint> peers, CheckClock clock, Bytes session = kSession) {
    auto [stop_sender, stop_receiver] = net::make_watch(pool_.get_executor(), false);
    CheckTaskOptions options{sent_, std::move(clock)};
    auto done =
        asio::co_spawn(pool_,
                       send_connectivity_checks(core_.socket(), std::move(session), kKey,
                                                proto::PeerRole::Controlled, std::move(peers),
                                                std::move(stop_receiver), std::move(options)),
                       asio::use_future);
    return Run{std::move(done), std::move(stop_sender)};
  }

  // The checks that reach `peer`, decoded, in arrival order; asserts each one is accepted by
  // a router that knows the session's key.
  std::vector<proto::ConnectivityCheck> drain(testing::LoopbackPeer& peer) {
    std::vector<proto::ConnectivityCheck> checks;
    while (auto got = peer.receive(checks.empty() ? 2000ms : 100ms)) {
      EXPECT_EQ(got->from, core_.address());
      EXPECT_LE(got->bytes.size(), proto::kTransportDatagramBufferSize);
      EXPECT_TRUE(verifier_->dispatch(got->from, got->bytes).has_value())
          << "a router holding the key does not answer the check";
      auto packet = proto::decode_transport_datagram(got->bytes);
      if (!packet || !packet->has_connectivitycheck()) {
        ADD_FAILURE() << "not a connectivity check";
        continue;
      }
      checks.push_back(packet->connectivitycheck());
    }
    return checks;
  }

  asio::thread_pool pool_{4};
  testing::LoopbackCore core_{pool_.get_executor()};
  std::shared_ptr<SentChecks> sent_ = std::make_shared<SentChecks>();
  // Plays the peer's router: it answers only checks whose MAC verifies.
  std::shared_ptr<DatagramRouter> verifier_ =
      std::make_shared<DatagramRouter>(pool_.get_executor());
  PathCheckEntry verifier_entry_ = verifier_->register_path_checks(kSession, kKey);
};

TEST_F(HolePunching, SendsEachScheduledCheckAtItsMomentWithAFreshTransactionId) {
  for (const std::size_t count : {1u, 2u, 6u, 16u}) {
    SCOPED_TRACE(std::to_string(count) + " addresses");
    sent_ = std::make_shared<SentChecks>();
    std::vector<testing::LoopbackPeer> peers(count);
    std::vector<UdpEndpoint> destinations;
    for (const auto& peer : peers) destinations.push_back(peer.address());
    const std::vector<CheckScheduleEntry> schedule = build_check_schedule(destinations);

    VirtualClock clock;
    Run run = start(destinations, clock.clock());
    testing::wait_or_abort(run.done, 10s);

    // The task waited for exactly the schedule's absolute moments, and stamped each check
    // with its moment.
    const std::vector<Instant> requested = clock.requested();
    const std::vector<SentCheck> sent = sent_->snapshot();
    ASSERT_EQ(requested.size(), schedule.size());
    ASSERT_EQ(sent.size(), schedule.size());
    std::set<uint32_t> ids;
    for (std::size_t i = 0; i < schedule.size(); ++i) {
      EXPECT_EQ(requested[i], clock.start() + schedule[i].offset) << i;
      EXPECT_EQ(sent[i].destination, schedule[i].destination) << i;
      EXPECT_EQ(sent[i].sent_us, static_cast<uint64_t>(schedule[i].offset.count()) * 1000) << i;
      ids.insert(sent[i].transaction_id);
    }
    EXPECT_EQ(ids.size(), schedule.size()) << "a transaction ID was reused";

    // What each peer receives is what was recorded for it, in the same order.
    for (std::size_t p = 0; p < peers.size(); ++p) {
      std::vector<SentCheck> expected;
      std::copy_if(sent.begin(), sent.end(), std::back_inserter(expected),
                   [&](const SentCheck& s) { return s.destination == destinations[p]; });
      const std::vector<proto::ConnectivityCheck> got = drain(peers[p]);
      ASSERT_EQ(got.size(), 5u);
      for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].transaction_id(), expected[k].transaction_id);
        EXPECT_EQ(got[k].sent_us(), expected[k].sent_us);
        EXPECT_EQ(got[k].session_id(), std::string(kSession.begin(), kSession.end()));
        EXPECT_EQ(got[k].sender_role(), proto::PeerRole::Controlled);
        EXPECT_EQ(got[k].mac().size(), 16u);
        EXPECT_EQ(got[k].padding(), std::string(24, '\0'));
        if (k > 0) {
          EXPECT_GT(got[k].sent_us(), got[k - 1].sent_us());
        }
      }
    }
  }
}

TEST_F(HolePunching, KeepsToTheScheduleInRealTime) {
  // Real waits may be late on a busy machine but never early, and lateness does not add up.
  testing::LoopbackPeer a, b;
  const auto begun = std::chrono::steady_clock::now();
  Run run = start({a.address(), b.address()}, CheckClock::steady());
  testing::wait_or_abort(run.done, 10s);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 760ms);

  const std::vector<CheckScheduleEntry> schedule =
      build_check_schedule(std::vector<UdpEndpoint>{a.address(), b.address()});
  const std::vector<SentCheck> sent = sent_->snapshot();
  ASSERT_EQ(sent.size(), schedule.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto due_us = static_cast<uint64_t>(schedule[i].offset.count()) * 1000;
    EXPECT_EQ(sent[i].destination, schedule[i].destination) << i;
    EXPECT_GE(sent[i].sent_us, due_us) << i;
    EXPECT_LT(sent[i].sent_us, due_us + 250'000) << i;
  }
  EXPECT_EQ(drain(a).size(), 5u);
  EXPECT_EQ(drain(b).size(), 5u);
}

TEST_F(HolePunching, StopEndsTheTaskBeforeTheNextCheck) {
  enum class How { DropSenderBeforeStart, SendTrueWhileWaiting, DropSenderWhileWaiting };
  struct Case {
    std::string name;
    How how;
    std::size_t checks;
  };
  const std::vector<Case> cases = {
      {"stopped before the task runs", How::DropSenderBeforeStart, 0},
      {"value true while waiting for the 150 ms check", How::SendTrueWhileWaiting, 2},
      {"sender dropped while waiting for the 150 ms check", How::DropSenderWhileWaiting, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent_ = std::make_shared<SentChecks>();
    testing::LoopbackPeer peer;
    VirtualClock clock;
    clock.hold_from(100ms);
    auto [stop_sender, stop_receiver] = net::make_watch(pool_.get_executor(), false);
    std::optional<net::WatchSender<bool>> stop(std::move(stop_sender));
    if (c.how == How::DropSenderBeforeStart) stop.reset();
    auto done = asio::co_spawn(
        pool_,
        send_connectivity_checks(core_.socket(), kSession, kKey, proto::PeerRole::Controller,
                                 {peer.address()}, std::move(stop_receiver),
                                 CheckTaskOptions{sent_, clock.clock()}),
        asio::use_future);

    if (c.how != How::DropSenderBeforeStart) {
      // Wait until the task is held at its third check (150 ms).
      const auto limit = std::chrono::steady_clock::now() + 10s;
      while (clock.requested().size() < 3 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(clock.requested().size(), 3u);
      const auto fired = std::chrono::steady_clock::now();
      if (c.how == How::SendTrueWhileWaiting) {
        stop->send(true);
      } else {
        stop.reset();
      }
      ASSERT_EQ(done.wait_for(100ms), std::future_status::ready);
      EXPECT_LT(std::chrono::steady_clock::now() - fired, 100ms);
    }
    testing::wait_or_abort(done, 10s);
    EXPECT_EQ(sent_->snapshot().size(), c.checks);
    std::size_t arrived = 0;
    while (peer.receive(arrived < c.checks ? 2000ms : 50ms)) ++arrived;
    EXPECT_EQ(arrived, c.checks);
  }
}

TEST_F(HolePunching, SendErrorsDoNotStopTheSchedule) {
  // Port 0 is refused by the kernel at once (EINVAL), before anything leaves.
  const UdpEndpoint refused = v4("127.0.0.1", 0);
  auto direct = asio::co_spawn(pool_, core_.socket()->send_datagram_to(Bytes(8, 1), refused),
                               asio::use_future);
  ASSERT_FALSE(testing::wait_or_abort(direct, 5s).has_value()) << "the send was not refused";

  testing::LoopbackPeer peer;
  VirtualClock clock;
  Run run = start({refused, peer.address()}, clock.clock());
  testing::wait_or_abort(run.done, 10s);
  EXPECT_EQ(sent_->snapshot().size(), 10u);
  EXPECT_EQ(drain(peer).size(), 5u);
}

TEST_F(HolePunching, SkipsChecksThatDoNotFitTheBuffer) {
  testing::LoopbackPeer peer;
  VirtualClock clock;
  Run run = start({peer.address()}, clock.clock(), Bytes(300, 0x11));
  testing::wait_or_abort(run.done, 10s);
  EXPECT_EQ(clock.requested().size(), 5u) << "the schedule must still run to its end";
  EXPECT_TRUE(sent_->snapshot().empty());
  EXPECT_FALSE(peer.receive(100ms).has_value());
}

TEST(SentChecks, MatchesOnlyTheTransactionSentToThatAddress) {
  SentChecks sent;
  sent.record(SentCheck{7, v4("192.0.2.1", 4000), 50'000, {}});
  struct Case {
    std::string name;
    uint32_t transaction_id;
    uint64_t sent_us;
    UdpEndpoint from;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"the check's own address", 7, 50'000, v4("192.0.2.1", 4000), true},
      {"the same address seen by a dual-stack socket", 7, 50'000,
       UdpEndpoint(asio::ip::make_address("::ffff:192.0.2.1"), 4000), true},
      {"another port", 7, 50'000, v4("192.0.2.1", 4001), false},
      {"another IP", 7, 50'000, v4("192.0.2.2", 4000), false},
      {"a transaction ID never sent", 8, 50'000, v4("192.0.2.1", 4000), false},
      {"another send time", 7, 50'001, v4("192.0.2.1", 4000), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sent.matches(c.transaction_id, c.sent_us, c.from), c.matches) << c.name;
  }
}

}  // namespace
}  // namespace velm::core
