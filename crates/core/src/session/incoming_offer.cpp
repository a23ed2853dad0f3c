#include "velm/core/session/incoming_offer.hpp"
#include "velm/base/log.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "velm/net/async/sleep.hpp"
#include "velm/proto/rendezvous_messages.hpp"

namespace velm::core {

namespace {

constexpr ModuleLog<"velm_core::session"> kLog;

// Ends a removed offer's path attempt: its stop signal turns true and the router stops
// answering its checks. Runs after the entry left the map, by whoever removed it.
void stop_offer(CoreShared& core, const SessionId& session_id, PendingOffer& offer) {
  if (offer.stop) offer.stop->send(true);
  if (offer.path_checks) {
    // The holder's registration removes itself only while it is still the session's current
    // one, so a newer offer's checks under the same ID stay.
    offer.path_checks.reset();
  } else if (core.router) {
    core.router->unregister_path_checks(session_id);
  }
}

}  // namespace

void send_incoming_answer(const CoreShared& core, const SessionId& session_id, bool accepted,
                          std::vector<proto::Candidate> candidates) {
  proto::IncomingAnswer answer;
  answer.set_session_id(session_id.data(), session_id.size());
  answer.set_accepted(accepted);
  for (auto& candidate : candidates) *answer.add_candidates() = std::move(candidate);
  answer.set_nat_mapping(current_nat_mapping(core));
  queue_client_message(core, proto::make_client_message(std::move(answer)));
}

asio::awaitable<void> run_incoming_offer(std::shared_ptr<CoreShared> core, PendingOfferOwner offer,
                                         std::optional<net::WatchReceiver<bool>> stopped) {
  if (stopped) {
    // A claimed or withdrawn offer raises its stop signal or drops it; either ends the wait.
    (void)co_await net::with_timeout(stopped->wait_for([](bool value) { return value; }),
                                     core->timings.offer_lifetime);
  } else {
    co_await net::sleep_for(core->timings.offer_lifetime);
  }
  // Only the entry this task owns: a claimed, withdrawn or replaced offer is not ours any more.
  auto expired = offer.take();
  if (!expired || !offer.key()) co_return;
  stop_offer(*core, *offer.key(), *expired);
  kLog->debug("incoming offer expired session={}", session_id_hex(*offer.key()));
}

net::TaskHandle spawn_incoming_offer(const std::shared_ptr<CoreShared>& core,
                                     const SessionId& session_id, PendingOffer offer) {
  std::optional<net::WatchReceiver<bool>> stopped;
  if (offer.stop) stopped.emplace(offer.stop->subscribe());
  auto owner = core->pending_offers.insert(session_id, std::move(offer));
  return net::spawn_task(core->executor,
                         run_incoming_offer(core, std::move(owner), std::move(stopped)));
}

bool cancel_incoming_offer(CoreShared& core, std::span<const uint8_t> session_id) {
  const auto id = session_id_from_bytes(session_id);
  if (!id) return false;
  auto offer = core.pending_offers.take(*id);
  if (offer) stop_offer(core, *id, *offer);
  auto approval = core.pending_approvals.take(*id);
  const bool found = offer.has_value() || approval.has_value();
  if (approval) {
    emit_event(core, EngineEvent{EngineEvent::IncomingWithdrawn{*id}});
    // The waiting handshake sees its channel closed only after the UI was told.
    approval.reset();
  }
  offer.reset();
  return found;
}

}  // namespace velm::core
