// The path choice over a real path attempt on loopback: a scripted peer answers the checks
// when a case says so and a scripted relay pairs after a delay; then the undoing of a failed
// set-up and the relay-to-direct upgrade of a running session.
#include "velm/core/session/path_choice.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "support/check_answer.hpp"
#include "support/fake_relay.hpp"
#include "support/loopback_core.hpp"
#include "support/loopback_peer.hpp"
#include "support/test_core.hpp"
#include "velm/core/session/session_control_loop.hpp"
#include "velm/net/quic/socket_address.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::eventually;
using Bytes = std::vector<uint8_t>;

const SessionId kSession = {0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3,
                            0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0x01};
const Bytes kKey(32, 0x19);

proto::Candidate candidate_at(const UdpEndpoint& address) {
  proto::Candidate c;
  c.set_kind(proto::CandidateKind::Host);
  *c.mutable_address() = net::ip_to_bytes(address);
  c.set_priority(100);
  return c;
}

proto::RelayAllocation relay_at(const UdpEndpoint& address) {
  proto::RelayAllocation relay;
  relay.mutable_endpoint()->set_relay_id("relay-1");
  *relay.mutable_endpoint()->mutable_udp_address() = net::ip_to_bytes(address);
  relay.mutable_token()->set_token("opaque");
  relay.mutable_token()->set_signature("sig");
  return relay;
}

// A relay that pairs `delay` after the first request arrives.
testing::FakeRelay::Script pairs_after(std::chrono::milliseconds delay) {
  return [delay](std::size_t index, const std::vector<testing::FakeRelay::Request>& requests) {
    std::vector<testing::FakeRelay::Reply> replies;
    if (index == 0) {
      replies.push_back({.nonce = requests.back().bind.nonce(),
                         .status = proto::RelayBindStatus::Paired,
                         .delay_before = delay});
    }
    return replies;
  };
}

struct ChoiceRun {
  std::optional<PathRoute> route;
  Clock::duration took{};
};

class PathChoiceTest : public ::testing::Test {
 protected:
  PathAttempt start(const std::vector<UdpEndpoint>& peers,
                    const std::optional<UdpEndpoint>& relay) {
    PathAttemptParams params;
    if (relay) params.relay = relay_at(*relay);
    params.session_id.assign(kSession.begin(), kSession.end());
    params.check_key = kKey;
    for (const UdpEndpoint& peer : peers) params.peer_candidates.push_back(candidate_at(peer));
    auto [stop_sender, stop] = net::make_watch(pool_.get_executor(), false);
    stops_.push_back(std::move(stop_sender));
    return start_path_attempt(core_.services(), params, stop);
  }

  // Runs choose_path on the pool from now on.
  std::future<ChoiceRun> choose(PathAttempt& attempt, std::chrono::milliseconds limit,
                                std::chrono::milliseconds grace = 150ms) {
    auto run = [](PathAttempt& a, std::chrono::milliseconds l,
                  std::chrono::milliseconds g) -> asio::awaitable<ChoiceRun> {
      const auto begin = Clock::now();
      auto route = co_await choose_path(a, l, g);
      co_return ChoiceRun{std::move(route), Clock::now() - begin};
    };
    return asio::co_spawn(pool_, run(attempt, limit, grace), asio::use_future);
  }

  // Answers the first check `peer` gets, at `when`.
  void answer_first_check_at(testing::LoopbackPeer& peer, Clock::time_point when) {
    auto check = peer.receive(5s);
    ASSERT_TRUE(check.has_value()) << "no check reached the peer";
    std::this_thread::sleep_until(when);
    auto answer = testing::answer_to_check(check->bytes, kKey, core_.address());
    ASSERT_TRUE(answer.has_value());
    peer.send(*answer, core_.address());
  }

  asio::thread_pool pool_{4};
  testing::LoopbackCore core_{pool_.get_executor()};
  std::vector<net::WatchSender<bool>> stops_;
};

TEST_F(PathChoiceTest, EarlyDirectAnswerWinsOverALaterRelay) {
  testing::LoopbackPeer peer;
  testing::FakeRelay relay(pairs_after(300ms));
  const auto begin = Clock::now();
  PathAttempt attempt = start({peer.address()}, relay.address());
  auto run = choose(attempt, 6s);
  answer_first_check_at(peer, begin + 40ms);
  const ChoiceRun got = testing::wait_or_abort(run, 10s);
  EXPECT_EQ(got.route, PathRoute(PathRoute::Direct{peer.address()}));
  EXPECT_LT(got.took, 290ms) << "the direct answer waited for the relay";
}

TEST_F(PathChoiceTest, BoundRelayIsTakenAfterTheGraceWithoutDirectAnswer) {
  testing::LoopbackPeer silent_peer;
  testing::FakeRelay relay(pairs_after(300ms));
  PathAttempt attempt = start({silent_peer.address()}, relay.address());
  auto run = choose(attempt, 6s);
  const ChoiceRun got = testing::wait_or_abort(run, 10s);
  EXPECT_EQ(got.route, PathRoute(PathRoute::Relay{relay.address()}));
  // Bound at about 300 ms, then 150 ms of grace; far from the 6 s limit.
  EXPECT_GE(got.took, 430ms);
  EXPECT_LT(got.took, 2s);
}

TEST_F(PathChoiceTest, DirectAnswerWithinTheGraceStillWins) {
  testing::LoopbackPeer peer;
  testing::FakeRelay relay(pairs_after(300ms));
  PathAttempt attempt = start({peer.address()}, relay.address());
  auto run = choose(attempt, 6s);
  auto check = peer.receive(5s);
  ASSERT_TRUE(check.has_value());
  // About 420 ms after the start: 120 ms after the relay paired, inside its 150 ms grace.
  ASSERT_TRUE(eventually([&] { return !relay.reply_times().empty(); }, 5s));
  std::this_thread::sleep_until(relay.reply_times().front() + 100ms);
  peer.send(testing::answer_to_check(check->bytes, kKey, core_.address()).value(), core_.address());
  const ChoiceRun got = testing::wait_or_abort(run, 10s);
  EXPECT_EQ(got.route, PathRoute(PathRoute::Direct{peer.address()}));
}

TEST_F(PathChoiceTest, NoPathAtTheLimitWhenNothingAnswers) {
  struct Case {
    std::string name;
    std::optional<testing::FakeRelay::Script> relay;
  };
  const std::vector<Case> cases = {
      {"the relay refuses", testing::FakeRelay::always(proto::RelayBindStatus::InvalidToken)},
      {"the relay is silent", testing::FakeRelay::silent()},
      {"no relay in the offer", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackPeer silent_peer;
    std::optional<testing::FakeRelay> relay;
    if (c.relay) relay.emplace(*c.relay);
    PathAttempt attempt =
        start({silent_peer.address()}, relay ? std::optional(relay->address()) : std::nullopt);
    auto run = choose(attempt, 500ms);
    const ChoiceRun got = testing::wait_or_abort(run, 10s);
    EXPECT_EQ(got.route, std::nullopt);
    EXPECT_GE(got.took, 490ms);
    EXPECT_TRUE(silent_peer.receive(1s).has_value()) << "the checks were not sent";
  }
}

TEST_F(PathChoiceTest, EndsAtOnceWhenNeitherSourceCanAnswerAnyMore) {
  // No relay (its outcome closes Unavailable) and the events channel released: nothing is
  // left to wait for.
  testing::LoopbackPeer silent_peer;
  PathAttempt attempt = start({silent_peer.address()}, std::nullopt);
  attempt.release_path_checks();
  auto run = choose(attempt, 5s);
  const ChoiceRun got = testing::wait_or_abort(run, 10s);
  EXPECT_EQ(got.route, std::nullopt);
  EXPECT_LT(got.took, 1s);
}

// A core for the operations that touch the shared state: the loopback transport of the fixture
// and the outbox the test reads.
class PathFinishTest : public PathChoiceTest {
 protected:
  PathFinishTest() {
    core.shared->socket = core_.socket();
    core.shared->router = core_.router();
  }

  std::vector<proto::ClientMessage> outbox_messages() {
    std::vector<proto::ClientMessage> messages;
    while (auto message = core.outbox.try_receive()) messages.push_back(std::move(*message));
    return messages;
  }

  bool alias_maps_to(const UdpEndpoint& alias, const UdpEndpoint& target) const {
    const AddressMap out = core_.socket()->outbound_snapshot();
    auto it = out.find(alias);
    return it != out.end() && it->second == target;
  }

  CoreWithChannels core{
      make_test_core_shared(pool_.get_executor(), pool_.get_executor(), CoreConfig{})};
};

TEST_F(PathFinishTest, FinishStopsTheAttemptTellsTheServiceAndReleasesTheAliasLater) {
  testing::LoopbackPeer peer;
  auto [stop, stop_receiver] = net::make_watch(pool_.get_executor(), false);
  PathAttemptParams params;
  params.session_id.assign(kSession.begin(), kSession.end());
  params.check_key = kKey;
  params.peer_candidates.push_back(candidate_at(peer.address()));
  PathAttempt attempt = start_path_attempt(core_.services(), params, stop_receiver);
  ASSERT_EQ(core_.router()->path_check_count(), 1u);

  const UdpEndpoint alias = next_peer_alias(*core_.socket());
  PeerAliasMapping mapping(pool_.get_executor(), core_.socket(), alias, peer.address(), 300ms);
  const OutgoingConnectError error = finish_path_attempt(
      stop, kSession, std::move(mapping), *core.shared, OutgoingConnectError::Timeout{});
  EXPECT_EQ(error, OutgoingConnectError(OutgoingConnectError::Timeout{}));
  EXPECT_TRUE(stop_receiver.borrow());
  EXPECT_EQ(core_.router()->path_check_count(), 0u);
  const auto messages = outbox_messages();
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_TRUE(messages[0].has_connectfinished());
  EXPECT_EQ(messages[0].connectfinished().session_id(),
            std::string(kSession.begin(), kSession.end()));

  // The alias still translates for the delay, then not at all.
  EXPECT_TRUE(alias_maps_to(alias, peer.address()));
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(alias_maps_to(alias, peer.address()));
  EXPECT_TRUE(eventually([&] { return core_.socket()->outbound_snapshot().empty(); }, 5s));
  EXPECT_TRUE(core_.socket()->inbound_snapshot().empty());
}

class UpgradeTest : public PathFinishTest {
 protected:
  // A running relay session's handle (no control loop: the upgrade only reads and writes its
  // info and samples its end watch).
  std::shared_ptr<SessionHandle> relay_session() {
    auto [outbox, outbox_rx] =
        net::make_unbounded_channel<proto::ControlMessage>(pool_.get_executor());
    auto [commands, commands_rx] =
        net::make_unbounded_channel<SessionEndCode>(pool_.get_executor());
    auto [end, end_rx] =
        net::make_watch<std::optional<SessionEndCode>>(pool_.get_executor(), std::nullopt);
    SessionSnapshot info;
    info.session_id = kSession;
    info.role = proto::PeerRole::Controller;
    info.path = proto::PathKind::RelayUdp;
    return std::make_shared<SessionHandle>(nullptr, std::move(outbox), std::move(commands),
                                           std::move(end), info, std::nullopt);
  }

  struct Upgrade {
    std::shared_ptr<SessionHandle> handle;
    std::shared_ptr<PathAttempt> attempt;
    net::WatchReceiver<bool> stop;
    UdpEndpoint alias;
    std::future<void> done;
  };

  // Starts an attempt towards `peer` and the upgrade of a session that started at `started`,
  // its alias pointing at `relay`.
  Upgrade start_upgrade(const testing::LoopbackPeer& peer, const UdpEndpoint& relay,
                        Clock::time_point started, std::chrono::milliseconds window,
                        bool ended = false) {
    auto [stop, stop_receiver] = net::make_watch(pool_.get_executor(), false);
    PathAttemptParams params;
    params.session_id.assign(kSession.begin(), kSession.end());
    params.check_key = kKey;
    params.peer_candidates.push_back(candidate_at(peer.address()));
    auto attempt =
        std::make_shared<PathAttempt>(start_path_attempt(core_.services(), params, stop_receiver));
    const UdpEndpoint alias = next_peer_alias(*core_.socket());
    core_.socket()->map_peer_address(alias, relay);
    auto handle = relay_session();
    if (ended) handle->end_watch.send(proto::SessionEndCode::LocalDisconnect);
    auto done = asio::co_spawn(pool_,
                               upgrade_to_direct_path(core.shared, handle, attempt, alias,
                                                      std::move(stop), started, window),
                               asio::use_future);
    return Upgrade{handle, attempt, stop_receiver, alias, std::move(done)};
  }

  std::vector<proto::SessionReport> reports() {
    std::vector<proto::SessionReport> out;
    for (auto& message : outbox_messages()) {
      if (message.has_sessionreport()) out.push_back(message.sessionreport());
    }
    return out;
  }
};

TEST_F(UpgradeTest, DirectAnswerWithinTheWindowMovesTheSessionOnce) {
  testing::LoopbackPeer peer;
  testing::LoopbackPeer relay;
  const auto started = Clock::now();
  Upgrade upgrade = start_upgrade(peer, relay.address(), started, 1s);
  answer_first_check_at(peer, started + 200ms);
  // A second answer (to a later check) must not move or report anything again.
  if (auto check = peer.receive(2s)) {
    peer.send(testing::answer_to_check(check->bytes, kKey, core_.address()).value(),
              core_.address());
  }
  testing::wait_or_abort(upgrade.done, 10s);

  EXPECT_TRUE(upgrade.stop.borrow());
  EXPECT_TRUE(alias_maps_to(upgrade.alias, peer.address()));
  EXPECT_EQ(snapshot_session(*upgrade.handle).path, proto::PathKind::DirectLan);
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event(), static_cast<int32_t>(SessionReportKind::PathChanged));
  EXPECT_EQ(sent[0].path(), proto::PathKind::DirectLan);
  EXPECT_EQ(sent[0].end_reason(), proto::SessionEndCode::Unspecified);
  EXPECT_FALSE(session_has_ended(*upgrade.handle));
}

TEST_F(UpgradeTest, AnswerAfterTheWindowLeavesTheSessionOnTheRelay) {
  testing::LoopbackPeer peer;
  testing::LoopbackPeer relay;
  const auto started = Clock::now();
  Upgrade upgrade = start_upgrade(peer, relay.address(), started, 300ms);
  auto check = peer.receive(5s);
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(upgrade.done.wait_for(3s), std::future_status::ready)
      << "the upgrade outlived its window";
  EXPECT_TRUE(upgrade.stop.borrow()) << "the attempt was not stopped at the window's end";
  EXPECT_GE(Clock::now() - started, 300ms);
  peer.send(testing::answer_to_check(check->bytes, kKey, core_.address()).value(), core_.address());
  std::this_thread::sleep_for(100ms);

  EXPECT_TRUE(alias_maps_to(upgrade.alias, relay.address()));
  EXPECT_EQ(snapshot_session(*upgrade.handle).path, proto::PathKind::RelayUdp);
  EXPECT_TRUE(reports().empty());
}

TEST_F(UpgradeTest, EndedSessionIsNeitherMovedNorReported) {
  testing::LoopbackPeer peer;
  testing::LoopbackPeer relay;
  const auto started = Clock::now();
  Upgrade upgrade = start_upgrade(peer, relay.address(), started, 2s, /*ended=*/true);
  answer_first_check_at(peer, started + 50ms);
  testing::wait_or_abort(upgrade.done, 10s);
  EXPECT_TRUE(upgrade.stop.borrow());
  EXPECT_TRUE(alias_maps_to(upgrade.alias, relay.address()));
  EXPECT_EQ(snapshot_session(*upgrade.handle).path, proto::PathKind::RelayUdp);
  EXPECT_TRUE(reports().empty());
}

TEST_F(UpgradeTest, AnswerQueuedDuringALongHandshakeIsTakenAtOnce) {
  testing::LoopbackPeer peer;
  testing::LoopbackPeer relay;
  auto [stop, stop_receiver] = net::make_watch(pool_.get_executor(), false);
  PathAttemptParams params;
  params.session_id.assign(kSession.begin(), kSession.end());
  params.check_key = kKey;
  params.peer_candidates.push_back(candidate_at(peer.address()));
  auto attempt =
      std::make_shared<PathAttempt>(start_path_attempt(core_.services(), params, stop_receiver));
  // The answer comes while the handshake runs and waits in the channel.
  answer_first_check_at(peer, Clock::now());
  std::this_thread::sleep_for(100ms);
  const UdpEndpoint alias = next_peer_alias(*core_.socket());
  core_.socket()->map_peer_address(alias, relay.address());
  auto handle = relay_session();
  // The handshake took longer than the window: nothing more is awaited, but the queued answer
  // still counts.
  auto done = asio::co_spawn(pool_,
                             upgrade_to_direct_path(core.shared, handle, attempt, alias,
                                                    std::move(stop), Clock::now() - 5s, 4s),
                             asio::use_future);
  testing::wait_or_abort(done, 10s);
  EXPECT_TRUE(alias_maps_to(alias, peer.address()));
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_TRUE(stop_receiver.borrow());
}

}  // namespace
}  // namespace velm::core
