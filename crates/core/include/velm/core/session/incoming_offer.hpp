// The small tasks around an incoming connection's offer: the answer to the service, the
// offer's limited life and its withdrawal together with a pending approval.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "velm/core/state/core_shared.hpp"
#include "velm/net/async/task.hpp"
#include "velm/net/async/watch.hpp"
#include "velm/proto/rendezvous.pb.h"

namespace velm::core {

// The guard of one pending offer, held by the offer's timer task.
using PendingOfferOwner = OwnedMap<SessionId, PendingOffer, SessionIdHash>::Owner;

// Queues IncomingAnswer (session ID, accepted, `candidates` in order, the current NAT
// mapping) for the service; dropped when the outbox is closed.
void send_incoming_answer(const CoreShared& core, const SessionId& session_id, bool accepted,
                          std::vector<proto::Candidate> candidates);

// The offer's timer: after core->timings.offer_lifetime it removes the entry it owns, if
// nobody claimed, withdrew or replaced it meanwhile, raises its stop signal and releases its
// path checks. Aborted, it removes its entry in the same way (the stop signal then closes).
// It ends early once `stopped` (the offer's stop signal) turns true or closes: a claimed offer
// is then finished with, and its sleeping task would otherwise stay for the whole lifetime of
// every offer, a frame and a timer per session.
asio::awaitable<void> run_incoming_offer(std::shared_ptr<CoreShared> core, PendingOfferOwner offer,
                                         std::optional<net::WatchReceiver<bool>> stopped = {});

// Inserts `offer` under `session_id` (replacing an older offer of that ID, whose timer then
// finds nothing) and spawns its timer task on the core runtime.
net::TaskHandle spawn_incoming_offer(const std::shared_ptr<CoreShared>& core,
                                     const SessionId& session_id, PendingOffer offer);

// Withdraws the offer and the pending approval under `session_id`: the offer's stop signal
// turns true and its path checks go; a waiting handshake sees its approval channel closed
// after IncomingWithdrawn was emitted. True when either was pending; false (and nothing
// changed) for an ID that is not 16 bytes.
bool cancel_incoming_offer(CoreShared& core, std::span<const uint8_t> session_id);

}  // namespace velm::core
