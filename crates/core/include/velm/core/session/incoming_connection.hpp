// The controlled side's incoming sessions: the acceptor of the core's endpoint and one task per
// connection that identifies the controller by its certificate key, claims its pending offer,
// runs the controlled-side handshake and starts the session.
#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "velm/core/socket/demux_socket.hpp"
#include "velm/core/state/connect_timings.hpp"
#include "velm/core/state/core_shared.hpp"
#include "velm/net/crypto/identity.hpp"
#include "velm/net/quic/quic_endpoint.hpp"

namespace velm::core {

// True when the connection came through the offer's relay: `remote` is exactly the relay's
// address (family, address and port; for IPv6 also flow label and scope). Pure.
bool came_through_relay(const std::optional<UdpEndpoint>& relay_address, const UdpEndpoint& remote);

// The address under which the attempt limiter counts the controller's failures: through the
// relay, the IPv6 address made of the first 16 bytes of its key (the relay's own address would
// let every controller behind it share one record); otherwise the remote IP. Pure.
asio::ip::address limiter_address(const net::PublicKey& controller_key, const UdpEndpoint& remote,
                                  bool via_relay);

// Takes every incoming connection of core->endpoint: refused at once while no offer is
// pending, otherwise handed to run_incoming_connection in a task of its own. Ends when the
// endpoint stops accepting (closed or stopped). Runs on the core's runtime.
asio::awaitable<void> accept_incoming_sessions(std::shared_ptr<CoreShared> core);

// Establishes `incoming` (limited by core->timings.connect.incoming_establish), then: no client
// certificate closes it with code 3 "no client certificate"; no pending offer naming the
// certificate's key closes it with code 3 "unexpected controller" and leaves every offer in place;
// otherwise the newest such offer is claimed for good, the verification code derived, PathChosen
// reported and the controlled-side handshake run. A failed handshake unregisters the session's
// checks, stops the offer's attempt, reports NotStarted for an authentication failure or refusal,
// waits up to controller_close_wait of those timings for the controller to close, and closes with
// close_code_for_error. Success starts the session. Failures are logged, never returned.
asio::awaitable<void> run_incoming_connection(std::shared_ptr<CoreShared> core,
                                              net::Incoming incoming);

}  // namespace velm::core
