// A controlled session's handle over one end of an in-memory connection, with the channels a
// control loop would own held by the test: what the host queues for the viewer, the viewer's
// control messages, and the end of the session.
#pragma once

#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>

#include "support/memory_session_connection.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/proto/session_control.hpp"

namespace velm::stream::testing {

struct HostSession {
  std::shared_ptr<core::testing::MemorySessionConnection> host_end;
  std::shared_ptr<core::testing::MemorySessionConnection> viewer_end;
  std::shared_ptr<core::SessionHandle> handle;
  // Messages the host queued for the viewer's control stream.
  net::UnboundedReceiver<proto::ControlMessage> control_outbox;
  // The viewer's control messages (SetQuality); dropping it ends the quality task.
  std::optional<net::UnboundedSender<proto::ControlMessage>> stream_events;
  net::UnboundedReceiver<core::SessionEndCode> commands;

  // Stores the end code as the control loop does last.
  void end(core::SessionEndCode code = proto::SessionEndCode::RemoteDisconnect) {
    handle->end_watch.send(code);
  }
  // Every control message queued so far.
  std::vector<proto::ControlMessage> queued() {
    std::vector<proto::ControlMessage> out;
    while (auto message = control_outbox.try_receive()) out.push_back(std::move(*message));
    return out;
  }
};

inline HostSession make_host_session(const asio::any_io_executor& executor, bool control) {
  auto pair = core::testing::make_memory_connection_pair(executor);
  auto [outbox_tx, outbox_rx] = net::make_unbounded_channel<proto::ControlMessage>(executor);
  auto [commands_tx, commands_rx] = net::make_unbounded_channel<core::SessionEndCode>(executor);
  auto [end_tx, end_rx] =
      net::make_watch<std::optional<core::SessionEndCode>>(executor, std::nullopt);
  auto [events_tx, events_rx] = net::make_unbounded_channel<proto::ControlMessage>(executor);
  core::SessionSnapshot snapshot;
  snapshot.role = proto::PeerRole::Controlled;
  snapshot.permissions.set_view(true);
  snapshot.permissions.set_control(control);
  auto handle = std::make_shared<core::SessionHandle>(
      pair.first, std::move(outbox_tx), std::move(commands_tx), std::move(end_tx), snapshot,
      std::optional<net::UnboundedReceiver<proto::ControlMessage>>(std::move(events_rx)));
  return HostSession{pair.first,           pair.second,          std::move(handle),
                     std::move(outbox_rx), std::move(events_tx), std::move(commands_rx)};
}

}  // namespace velm::stream::testing
