// The core's handling of the rendezvous service's messages, called by the rendezvous client
// for every message it receives while registered, in arrival order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "velm/core/rendezvous/rendezvous_client.hpp"
#include "velm/proto/rendezvous.pb.h"

namespace velm::core {

struct CoreShared;

// At most this many announced incoming connections wait for their controller at a time; one
// more is refused.
inline constexpr std::size_t kMaxPendingOffers = 16;

// This device's host candidates on the shared socket's port.
using LocalCandidateSource = std::function<std::vector<proto::Candidate>(uint16_t port)>;

// Deals with one message without waiting: answers go to the outbox, replies to the waiter
// registered under the message's ID, an accepted incoming connection becomes a pending offer
// with its path attempt and timer task. Malformed content is never an error: an incoming
// connection with a session ID that is not 16 bytes gets no answer, one with a bad controller
// key (or a core without socket and router) is refused. Blocked after the operator blocked
// the device, otherwise Continue. Call it on the core runtime, one message at a time.
ServerMessageVerdict handle_server_message(CoreShared& core, const proto::ServerMessage& message);

// The same with the host candidates of an accepted incoming connection taken from `gather`
// instead of the machine's interfaces.
ServerMessageVerdict handle_server_message(CoreShared& core, const proto::ServerMessage& message,
                                           const LocalCandidateSource& gather);

}  // namespace velm::core
