// The controller side's use of a path attempt: which route the session's QUIC connection takes
// (choose_path), how a set-up that failed after the choice is undone (finish_path_attempt), and
// the move of a session that started over the relay to a direct path (upgrade_to_direct_path).
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "velm/core/path/path_attempt.hpp"
#include "velm/core/path/path_route.hpp"
#include "velm/core/session/outgoing_connect_error.hpp"
#include "velm/core/session/peer_alias.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/core/state/connect_timings.hpp"
#include "velm/core/state/core_shared.hpp"
#include "velm/core/state/session_id.hpp"
#include "velm/net/async/watch.hpp"

namespace velm::core {

// Waits for the first of: a verified direct answer (Direct with its source, at once); the relay
// bound and `relay_grace` passed without a direct answer (Relay); the `limit` (Relay when the
// relay is bound, else none). A failed or vanished relay binding and a closed event channel
// only end those sources; when both have ended the result is decided at once. Sources that are
// ready together are taken in a cyclic order starting at a random one. Uses the attempt's
// events and relay outcome; honours cancellation without losing an event.
asio::awaitable<std::optional<PathRoute>> choose_path(
    PathAttempt& attempt, std::chrono::milliseconds limit,
    std::chrono::milliseconds relay_grace = ConnectTimings{}.relay_grace);

// Undoes an attempt whose chosen route did not give a session: raises the stop signal, drops
// the session's router entry, tells the service ConnectFinished and lets the alias mapping go
// (it keeps translating for the guard's delay, so the close reaches the peer). Returns `error`
// unchanged; cannot fail.
OutgoingConnectError finish_path_attempt(net::WatchSender<bool>& stop, const SessionId& session_id,
                                         PeerAliasMapping alias, CoreShared& core,
                                         OutgoingConnectError error);

// The relay-to-direct upgrade of a session that started over the relay at `started`: takes the
// attempt's next direct answer that comes no later than `window` after `started` (one already
// waiting is taken at once), then raises the stop signal whatever happened. With an answer and
// a session still running, re-points `alias` to the answer's source, sets the session's path
// by that address and sends one PathChanged report. Never ends the session. Runs as a task of
// its own on the core's runtime.
asio::awaitable<void> upgrade_to_direct_path(std::shared_ptr<CoreShared> core,
                                             std::shared_ptr<SessionHandle> handle,
                                             std::shared_ptr<PathAttempt> attempt,
                                             UdpEndpoint alias, net::WatchSender<bool> stop,
                                             std::chrono::steady_clock::time_point started,
                                             std::chrono::milliseconds window);

}  // namespace velm::core
