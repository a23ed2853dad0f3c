// The controller side's road from a device ID to a running session: the connect request to the
// rendezvous service, the path choice, the QUIC connection to the peer alias, the controller
// handshake and the session's start.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "velm/base/expected.hpp"
#include "velm/core/session/outgoing_connect_error.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/core/state/connect_timings.hpp"
#include "velm/core/state/core_shared.hpp"
#include "velm/proto/common.pb.h"

namespace velm::core {

// Connects to device `target` and returns the started session's handle. `password` none asks
// the peer's owner for approval; the request is relay-only when `relay_only` or the core's
// configuration says so (the path choice still takes a direct answer). Needs the core's
// socket, router, endpoint and identity. Every failure is one OutgoingConnectError; a failure
// after the path choice also stops the attempt and tells the service ConnectFinished, and a
// failed handshake closes the connection with close_code_for_error.
//
// The caller may abandon it at any wait (the service's answer, the path choice, the QUIC
// connection, the handshake): nothing is sent to the service then, and nothing stays behind:
// no connect waiter, no router entry, no running check or relay task, no connection; the peer
// alias, once mapped, is released core->timings.connect.session.alias_release after the connection
// is gone (one still coming up keeps it until the endpoint has given up its handshake). Once the
// session is registered the call returns without another wait.
asio::awaitable<velm::expected<std::shared_ptr<SessionHandle>, OutgoingConnectError>>
connect_outgoing(std::shared_ptr<CoreShared> core, uint64_t target,
                 std::optional<std::string> password, proto::Permissions requested,
                 bool relay_only);

}  // namespace velm::core
