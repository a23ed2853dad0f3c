// The task that carries one session from its start to its end: it writes the handle's control
// outbox to the peer, hands the peer's control messages to media streaming, follows the peer's
// address, reports the session, and ends it with its reason. It is the only task that ends a
// session; everyone else asks through the handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "velm/base/owned_map.hpp"
#include "velm/core/session/control_stream.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/core/socket/demux_socket.hpp"
#include "velm/core/state/core_shared.hpp"
#include "velm/core/state/session_timings.hpp"
#include "velm/net/async/channel.hpp"
#include "velm/net/quic/quic_connection.hpp"
#include "velm/proto/session_control.pb.h"

namespace velm::core {

// The QUIC application close code with which a session that ends with `code` closes its
// connection: AuthFailed 1, TerminatedByOperator 2, Timeout 4, ProtocolMismatch 6, else 0.
uint64_t close_code_for_end(SessionEndCode code);

// What a close of the connection means for the session: none (still open) NetworkLost; closed
// here LocalDisconnect; the peer's application code 1..6 AuthFailed, TerminatedByOperator,
// InternalError, Timeout, TerminatedByOperator, ProtocolMismatch; any other peer application
// code RemoteDisconnect; every transport-level reason NetworkLost.
SessionEndCode end_code_from_close(const std::optional<net::ConnectionError>& reason);

// Sleeps `delay`, then removes `alias` and every translation leading to it from `socket`.
asio::awaitable<void> unmap_after_delay(std::shared_ptr<DemuxSocket> socket, UdpEndpoint alias,
                                        std::chrono::milliseconds delay);
// unmap_after_delay as a task of its own on `executor`; does nothing without a socket.
void spawn_unmap_after_delay(const asio::any_io_executor& executor,
                             std::shared_ptr<DemuxSocket> socket, UdpEndpoint alias,
                             std::chrono::milliseconds delay);

using SessionRegistryEntry =
    OwnedMap<SessionId, std::shared_ptr<SessionHandle>, SessionIdHash>::Owner;

// Everything one control loop owns; start_session builds it.
struct ControlLoopParts {
  std::shared_ptr<CoreShared> core;
  std::shared_ptr<SessionHandle> handle;
  ControlStream control;
  std::chrono::steady_clock::time_point started;
  SessionRelease release;
  // The session's registry entry; removed at the end only while it is still this session's.
  SessionRegistryEntry registry_entry;
  net::UnboundedReceiver<proto::ControlMessage> control_outbox;
  net::UnboundedReceiver<SessionEndCode> commands;
  net::UnboundedSender<proto::ControlMessage> stream_events;
  SessionTimings timings;
};

// Runs the session until it ends, then closes the connection with close_code_for_end, removes
// its own registry entry, drops the path checks, schedules the alias release, reports Ended
// and, last, emits SessionEnded and stores the end code in the handle's end watch as one step
// (whoever sees either sees the other). Waits fairly
// among the control outbox, the peer's frames, the end requests, the connection's close and a
// tick of timings.path_tick. A queued message too large for a control frame is dropped with a
// warning; any other failed write ends the session with NetworkLost.
asio::awaitable<void> run_control_loop(ControlLoopParts parts);

}  // namespace velm::core
