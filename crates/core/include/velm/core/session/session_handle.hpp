// The shared handle of one running session: the only way the rest of the system reaches it.
// The session's control loop owns the other ends of its channels; everyone else asks for the
// end through `commands`. Also the registry operations over CoreShared's session_registry and
// the session reports to the rendezvous service.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "velm/base/guarded.hpp"
#include "velm/core/session/control_stream.hpp"
#include "velm/core/session/session_connection.hpp"
#include "velm/core/state/core_shared.hpp"
#include "velm/core/state/session_id.hpp"
#include "velm/core/state/session_snapshot.hpp"
#include "velm/core/state/session_timings.hpp"
#include "velm/net/async/channel.hpp"
#include "velm/net/async/watch.hpp"
#include "velm/net/quic/udp_transport.hpp"
#include "velm/proto/common.pb.h"
#include "velm/proto/rendezvous_messages.hpp"
#include "velm/proto/session_control.pb.h"

namespace velm::core {

using SessionEndCode = proto::SessionEndCode::Value;
using SessionReportKind = proto::SessionReportEvent;

// Every member is safe from any thread; nothing here waits.
struct SessionHandle {
  SessionHandle(SharedSessionConnection connection_,
                net::UnboundedSender<proto::ControlMessage> control_outbox_,
                net::UnboundedSender<SessionEndCode> commands_,
                net::WatchSender<std::optional<SessionEndCode>> end_watch_, SessionSnapshot info_,
                std::optional<net::UnboundedReceiver<proto::ControlMessage>> stream_events_)
      : connection(std::move(connection_)),
        control_outbox(std::move(control_outbox_)),
        commands(std::move(commands_)),
        end_watch(std::move(end_watch_)),
        info(std::move(info_)),
        stream_events(std::move(stream_events_)) {}

  const SharedSessionConnection connection;  // never replaced
  // Messages for the peer, written by the control loop in queue order.
  net::UnboundedSender<proto::ControlMessage> control_outbox;
  // End requests; the control loop holds the receiver and drops it when the session ends.
  net::UnboundedSender<SessionEndCode> commands;
  // None while the session runs; the control loop stores the end code as its last step,
  // together with SessionEnded.
  net::WatchSender<std::optional<SessionEndCode>> end_watch;
  // Only `path` changes after the start (the control loop, the relay-to-direct upgrade).
  Guarded<SessionSnapshot> info;
  // The peer's control messages after the start, until someone takes the receiver.
  Guarded<std::optional<net::UnboundedReceiver<proto::ControlMessage>>> stream_events;
};

// What a session lets go of at its end besides its registry entry.
struct SessionRelease {
  // The placeholder address its connection talks to; unmapped from core->socket
  // timings.alias_release after the end. None on the controlled side.
  std::optional<net::UdpEndpoint> peer_alias;
  // Whatever holds the session's router registration (its path attempt); dropped at the end.
  // Registrations are owner-checked, so a stale one cannot remove a newer session's.
  std::shared_ptr<void> path_checks;
};

// Creates the handle of a session whose handshake succeeded, registers it under
// snapshot.session_id (replacing and releasing an earlier handle of that ID), reports Started,
// emits SessionStarted and spawns the control loop on core->executor. Never waits: once it
// returns the session is registered and running. `started` is the start instant the reports'
// elapsed time counts from; `control` is positioned after the handshake.
std::shared_ptr<SessionHandle> start_session(const std::shared_ptr<CoreShared>& core,
                                             SessionSnapshot snapshot,
                                             SharedSessionConnection connection,
                                             ControlStream control,
                                             std::chrono::steady_clock::time_point started,
                                             SessionRelease release = {},
                                             const SessionTimings& timings = {});

// The registered handle of `session_id`; none when there is none (ended sessions included) or
// the ID is not 16 bytes.
std::shared_ptr<SessionHandle> find_session(CoreShared& core, const SessionId& session_id);
std::shared_ptr<SessionHandle> find_session(CoreShared& core, std::span<const uint8_t> session_id);

// Every registered handle, in no defined order.
std::vector<std::shared_ptr<SessionHandle>> list_sessions(const CoreShared& core);

// A copy of the session's record; still readable after the end.
SessionSnapshot snapshot_session(const SessionHandle& handle);

// True once the control loop stored the end code: the registry entry is gone by then and
// SessionEnded queued; a caller that has received SessionEnded always gets true.
bool session_has_ended(const SessionHandle& handle);

// The receiver of the peer's control messages the first time; none on every later call. It
// reports its end once the control loop has finished.
std::optional<net::UnboundedReceiver<proto::ControlMessage>> take_stream_events(
    SessionHandle& handle);

// Asks the session to end with `code`; nothing happens once its control loop has begun to end
// the session. Never waits.
void request_session_end(const SessionHandle& handle, SessionEndCode code);

// Queues `message` for the peer behind every message queued before on this handle. True when
// queued (not yet delivered); false, and the message dropped, once the control loop has begun
// to end the session. Never waits.
bool queue_control_message(const SessionHandle& handle, proto::ControlMessage message);

// The figures of a Periodic or Ended report.
struct SessionStatistics {
  net::ConnectionStats connection;
  std::chrono::microseconds rtt{0};
  std::chrono::steady_clock::duration elapsed{0};  // since the session's start instant
};

// The connection's figures now; an elapsed time before `started` counts as 0.
SessionStatistics session_statistics(const SessionConnection& connection,
                                     std::chrono::steady_clock::time_point started);

// Queues a SessionReport for the rendezvous service from `snapshot`. Figures are written only
// for Periodic and Ended reports that carry `statistics` (elapsed in whole milliseconds, the
// round-trip time in microseconds saturated to 32 bits); `end_reason` only for Ended (NotStarted
// always says AuthFailed). Dropped silently when the outbox is closed.
void send_session_report(const CoreShared& core, const SessionSnapshot& snapshot,
                         SessionReportKind kind, std::optional<SessionStatistics> statistics,
                         SessionEndCode end_reason);

// Sends `code` to every registered session (collected under the registry lock, signalled
// after it) and returns how many there were, whether or not each still listened.
std::size_t end_all_sessions(CoreShared& core, proto::SessionEndCode::Value code);

}  // namespace velm::core
