// The tasks around an incoming offer: its answer, its limited life, its withdrawal with a
// pending approval, and ownership of the entries against stale tasks.
#include "velm/core/session/incoming_offer.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/ip/address_v4.hpp>

#include "support/test_core.hpp"
#include "velm/net/async/task.hpp"
#include "velm/net/quic/socket_address.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using testing::TestCore;

SessionId id_of(uint8_t n) {
  SessionId id{};
  id.fill(n);
  return id;
}

const std::vector<uint8_t> kCheckKey(32, 0x11);

// One offer as the message handler makes it, with the ends the test watches: the stop signal
// and the router registration of its path checks.
struct OfferUnderTest {
  PendingOffer offer;
  net::WatchReceiver<bool> stop;
};

class OfferTasksTest : public TestCore {
 protected:
  OfferTasksTest() {
    CoreTimings timings;
    timings.offer_lifetime = 30ms;
    reset_core(timings);
    router = std::make_shared<DatagramRouter>(runtime.get_executor());
    core.shared->router = router;
  }

  // An offer whose path checks are registered with the router; held by the offer itself when
  // `offer_holds_checks`, else by the returned entry (kept elsewhere, as a path task would).
  OfferUnderTest make_offer(const SessionId& id, bool offer_holds_checks,
                            std::unique_ptr<PathCheckEntry>* kept_elsewhere = nullptr) {
    auto [stop_tx, stop_rx] = net::make_watch<bool>(runtime.get_executor(), false);
    PendingOffer offer;
    offer.received_at = std::chrono::steady_clock::now();
    offer.stop = std::make_shared<net::WatchSender<bool>>(std::move(stop_tx));
    offer.controller_device_id = 100000006;
    auto entry = std::make_unique<PathCheckEntry>(router->register_path_checks(id, kCheckKey));
    if (offer_holds_checks) {
      offer.path_checks = std::shared_ptr<PathCheckEntry>(std::move(entry));
    } else if (kept_elsewhere) {
      *kept_elsewhere = std::move(entry);
    }
    return {std::move(offer), std::move(stop_rx)};
  }

  static bool finished(const net::TaskHandle& task) { return task.outcome().has_value(); }

  std::shared_ptr<DatagramRouter> router;
};

TEST_F(OfferTasksTest, AnswerCarriesCandidatesInOrderAndTheNatMapping) {
  auto& slot = *core.shared->nat_mapping;
  ASSERT_TRUE(slot.store(slot.begin_classification(), proto::NatMapping::EndpointIndependent));
  std::vector<proto::Candidate> candidates(2);
  candidates[0].set_priority(7);
  *candidates[0].mutable_address() =
      net::ip_to_bytes(UdpEndpoint(asio::ip::make_address_v4("10.0.0.2"), 4000));
  candidates[1].set_priority(9);

  send_incoming_answer(*core.shared, id_of(4), true, candidates);
  send_incoming_answer(*core.shared, id_of(5), false, {});

  auto accepted = core.outbox.try_receive();
  ASSERT_TRUE(accepted && accepted->has_incominganswer());
  const auto& answer = accepted->incominganswer();
  EXPECT_EQ(session_id_from_bytes(answer.session_id()), id_of(4));
  EXPECT_TRUE(answer.accepted());
  ASSERT_EQ(answer.candidates_size(), 2);
  EXPECT_EQ(answer.candidates(0).priority(), 7u);
  EXPECT_EQ(answer.candidates(1).priority(), 9u);
  EXPECT_EQ(answer.nat_mapping(), proto::NatMapping::EndpointIndependent);

  auto refused = core.outbox.try_receive();
  ASSERT_TRUE(refused && refused->has_incominganswer());
  EXPECT_FALSE(refused->incominganswer().accepted());
  EXPECT_EQ(refused->incominganswer().candidates_size(), 0);
}

TEST_F(OfferTasksTest, UnclaimedOfferExpiresStopsItsAttemptAndLosesItsChecks) {
  for (bool offer_holds_checks : {true, false}) {
    SCOPED_TRACE(offer_holds_checks ? "offer holds its checks" : "checks kept elsewhere");
    std::unique_ptr<PathCheckEntry> elsewhere;
    auto o = make_offer(id_of(1), offer_holds_checks, &elsewhere);
    ASSERT_EQ(router->path_check_count(), 1u);

    auto task = spawn_incoming_offer(core.shared, id_of(1), std::move(o.offer));
    EXPECT_TRUE(core.shared->pending_offers.contains(id_of(1)));
    ASSERT_TRUE(eventually([&] { return finished(task); }));

    EXPECT_FALSE(core.shared->pending_offers.contains(id_of(1)));
    EXPECT_TRUE(o.stop.borrow()) << "the attempt was told to stop";
    EXPECT_TRUE(o.stop.is_closed()) << "the entry's sender was released";
    EXPECT_EQ(router->path_check_count(), 0u) << "its checks are no longer answered";
    EXPECT_FALSE(next_event(0ms)) << "an expiry tells the UI nothing";
  }
}

TEST_F(OfferTasksTest, ClaimedOfferIsLeftToItsClaimer) {
  auto o = make_offer(id_of(2), true);
  auto task = spawn_incoming_offer(core.shared, id_of(2), std::move(o.offer));
  auto claimed = core.shared->pending_offers.take(id_of(2));
  ASSERT_TRUE(claimed);

  ASSERT_TRUE(eventually([&] { return finished(task); }));
  EXPECT_FALSE(o.stop.borrow()) << "the timer stopped an attempt it no longer owned";
  EXPECT_FALSE(o.stop.is_closed());
  EXPECT_EQ(router->path_check_count(), 1u);
}

TEST_F(OfferTasksTest, StaleTimerLeavesTheNewerOfferOfTheSameSession) {
  auto older = make_offer(id_of(3), true);
  auto task = spawn_incoming_offer(core.shared, id_of(3), std::move(older.offer));
  // The service announces the session again before the first offer's timer fires; the newer
  // offer's checks replace the older registration and its entry replaces the older entry.
  auto newer = make_offer(id_of(3), true);
  auto newer_entry = core.shared->pending_offers.insert(id_of(3), std::move(newer.offer));
  EXPECT_TRUE(older.stop.is_closed()) << "the replaced entry's sender was released";

  ASSERT_TRUE(eventually([&] { return finished(task); }));
  EXPECT_TRUE(core.shared->pending_offers.contains(id_of(3)));
  EXPECT_FALSE(newer.stop.borrow());
  EXPECT_EQ(router->path_check_count(), 1u) << "the newer offer's checks were removed";
}

TEST_F(OfferTasksTest, AbortedTimerReleasesItsEntry) {
  CoreTimings timings;
  timings.offer_lifetime = 1h;
  reset_core(timings);
  core.shared->router = router;
  auto o = make_offer(id_of(6), true);
  auto task = spawn_incoming_offer(core.shared, id_of(6), std::move(o.offer));
  ASSERT_TRUE(core.shared->pending_offers.contains(id_of(6)));

  task.abort();
  ASSERT_TRUE(eventually([&] { return finished(task); }));
  EXPECT_EQ(*task.outcome(), net::TaskOutcome::Aborted);
  EXPECT_FALSE(core.shared->pending_offers.contains(id_of(6)));
  EXPECT_TRUE(o.stop.is_closed());
  EXPECT_EQ(router->path_check_count(), 0u);
}

TEST_F(OfferTasksTest, CancelWithAnIdOfTheWrongLengthOrUnknownChangesNothing) {
  CoreTimings timings;
  timings.offer_lifetime = 1h;
  reset_core(timings);
  core.shared->router = router;
  auto o = make_offer(id_of(7), true);
  auto task = spawn_incoming_offer(core.shared, id_of(7), std::move(o.offer));
  auto [approval_tx, approval_rx] = net::make_oneshot<ApprovalAnswer>(runtime.get_executor());
  auto approval = core.shared->pending_approvals.insert(id_of(7), std::move(approval_tx));

  struct Case {
    const char* name;
    std::vector<uint8_t> id;
  };
  const Case cases[] = {
      {"15 bytes", std::vector<uint8_t>(15, 7)},
      {"17 bytes", std::vector<uint8_t>(17, 7)},
      {"empty", {}},
      {"unknown", std::vector<uint8_t>(16, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(cancel_incoming_offer(*core.shared, c.id));
  }
  EXPECT_TRUE(core.shared->pending_offers.contains(id_of(7)));
  EXPECT_TRUE(core.shared->pending_approvals.contains(id_of(7)));
  EXPECT_FALSE(o.stop.borrow());
  EXPECT_EQ(router->path_check_count(), 1u);
  EXPECT_FALSE(next_event(0ms));
  task.abort();
}

TEST_F(OfferTasksTest, CancelWithdrawsTheOfferAndTheWaitingApprovalOnce) {
  CoreTimings timings;
  timings.offer_lifetime = 1h;
  reset_core(timings);
  core.shared->router = router;
  auto o = make_offer(id_of(9), true);
  auto task = spawn_incoming_offer(core.shared, id_of(9), std::move(o.offer));

  // A handshake waiting for the owner's answer; it records whether the UI had already been
  // told when it saw its channel close.
  auto [approval_tx, approval_rx] = net::make_oneshot<ApprovalAnswer>(runtime.get_executor());
  auto approval = core.shared->pending_approvals.insert(id_of(9), std::move(approval_tx));
  struct Seen {
    std::atomic<bool> done{false};
    bool got_answer = false;
    size_t events_queued_then = 0;
  };
  auto seen = std::make_shared<Seen>();
  auto waiter =
      net::spawn_task(runtime.get_executor(),
                      [](net::OneshotReceiver<ApprovalAnswer> receiver, std::shared_ptr<Seen> out,
                         net::UnboundedReceiver<EngineEvent>* events) -> asio::awaitable<void> {
                        auto answer = co_await receiver.receive();
                        out->got_answer = answer.has_value();
                        out->events_queued_then = events->size();
                        out->done = true;
                      }(std::move(approval_rx), seen, &core.events));

  EXPECT_TRUE(cancel_incoming_offer(*core.shared, std::vector<uint8_t>(16, 9)));
  EXPECT_FALSE(cancel_incoming_offer(*core.shared, std::vector<uint8_t>(16, 9)))
      << "nothing left to withdraw";

  ASSERT_TRUE(eventually([&] { return seen->done.load(); }));
  EXPECT_FALSE(seen->got_answer) << "the handshake sees its channel closed";
  EXPECT_EQ(seen->events_queued_then, 1u) << "the UI was told before the handshake ended";

  const auto events = queued_events();
  ASSERT_EQ(events.size(), 1u);
  const auto* withdrawn = std::get_if<EngineEvent::IncomingWithdrawn>(&events[0].value);
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ(withdrawn->session_id, id_of(9));

  EXPECT_TRUE(o.stop.borrow());
  EXPECT_TRUE(o.stop.is_closed());
  EXPECT_EQ(router->path_check_count(), 0u);
  EXPECT_EQ(core.shared->pending_approvals.size(), 0u);

  // The timer and the handshake's guard find nothing of their own to remove.
  ASSERT_TRUE(eventually([&] { return finished(waiter); }));
  task.abort();
  ASSERT_TRUE(eventually([&] { return finished(task); }));
  EXPECT_FALSE(approval.take());
}

TEST_F(OfferTasksTest, CancelOfAnApprovalWithoutOfferIsTrue) {
  auto [approval_tx, approval_rx] = net::make_oneshot<ApprovalAnswer>(runtime.get_executor());
  auto approval = core.shared->pending_approvals.insert(id_of(10), std::move(approval_tx));
  EXPECT_TRUE(cancel_incoming_offer(*core.shared, std::vector<uint8_t>(16, 10)));
  const auto event = next_event(0ms);
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<EngineEvent::IncomingWithdrawn>(event->value));
}

}  // namespace
}  // namespace velm::core
