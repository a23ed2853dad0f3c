// A controller-side (or controlled-side) session handle for viewer tests, standing alone over
// one end of an in-memory connection: the test plays the session's control loop (it reads the
// end requests, feeds the stream-side control messages and stores the end code) and holds the
// connection's other end, where the host would be.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "support/memory_session_connection.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/net/async/channel.hpp"

namespace velm::stream::testing {

struct ViewerSession {
  std::shared_ptr<core::SessionHandle> handle;
  std::shared_ptr<core::testing::MemorySessionConnection> host_end;
  net::UnboundedReceiver<core::SessionEndCode> end_requests;
  net::UnboundedSender<proto::ControlMessage> stream_events;  // what the control loop forwards
  net::UnboundedReceiver<proto::ControlMessage> control_outbox;

  // Every end the viewer asked for so far.
  std::vector<core::SessionEndCode> take_end_requests() {
    std::vector<core::SessionEndCode> codes;
    while (auto code = end_requests.try_receive()) codes.push_back(*code);
    return codes;
  }
  // What the control loop does last when the session ends.
  void end(core::SessionEndCode code) { handle->end_watch.send(code); }
};

inline core::SessionId viewer_session_id(uint8_t seed) {
  core::SessionId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(seed * 16 + i);
  return id;
}

inline core::SessionSnapshot viewer_snapshot(
    const core::SessionId& id, proto::PeerRole::Value role = proto::PeerRole::Controller,
    proto::DevicePlatform::Value peer_platform = proto::DevicePlatform::Linux,
    proto::PathKind::Value path = proto::PathKind::DirectLan) {
  core::SessionSnapshot snapshot;
  snapshot.peer_name = "office-pc";
  snapshot.sas = "123 456";
  snapshot.session_id = id;
  snapshot.peer_id = 555'000'111;
  snapshot.role = role;
  snapshot.peer_platform = peer_platform;
  snapshot.path = path;
  snapshot.permissions.set_view(true);
  snapshot.permissions.set_control(true);
  return snapshot;
}

// `executor`'s context must outlive everything returned.
inline ViewerSession make_viewer_session(const asio::any_io_executor& executor,
                                         core::SessionSnapshot snapshot) {
  auto pair = core::testing::make_memory_connection_pair(executor);
  auto [outbox_tx, outbox_rx] = net::make_unbounded_channel<proto::ControlMessage>(executor);
  auto [commands_tx, commands_rx] = net::make_unbounded_channel<core::SessionEndCode>(executor);
  auto [end_tx, end_rx] =
      net::make_watch<std::optional<core::SessionEndCode>>(executor, std::nullopt);
  auto [events_tx, events_rx] = net::make_unbounded_channel<proto::ControlMessage>(executor);
  auto handle = std::make_shared<core::SessionHandle>(pair.first, std::move(outbox_tx),
                                                      std::move(commands_tx), std::move(end_tx),
                                                      std::move(snapshot), std::move(events_rx));
  return ViewerSession{std::move(handle), pair.second, std::move(commands_rx), std::move(events_tx),
                       std::move(outbox_rx)};
}

}  // namespace velm::stream::testing
