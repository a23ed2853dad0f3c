#include "velm/core/session/session_handle.hpp"
#include "velm/base/log.hpp"

#include <algorithm>
#include <utility>

#include "velm/core/session/session_control_loop.hpp"
#include "velm/net/async/task.hpp"

namespace velm::core {

namespace {

constexpr ModuleLog<"velm_core::session"> kLog;

}  // namespace

std::shared_ptr<SessionHandle> start_session(const std::shared_ptr<CoreShared>& core,
                                             SessionSnapshot snapshot,
                                             SharedSessionConnection connection,
                                             ControlStream control,
                                             std::chrono::steady_clock::time_point started,
                                             SessionRelease release,
                                             const SessionTimings& timings) {
  auto [outbox_tx, outbox_rx] = net::make_unbounded_channel<proto::ControlMessage>(core->executor);
  auto [events_tx, events_rx] = net::make_unbounded_channel<proto::ControlMessage>(core->executor);
  auto [commands_tx, commands_rx] = net::make_unbounded_channel<SessionEndCode>(core->executor);
  auto [end_tx, end_rx] = net::make_watch<std::optional<SessionEndCode>>(core->executor, {});

  auto handle =
      std::make_shared<SessionHandle>(connection, std::move(outbox_tx), std::move(commands_tx),
                                      std::move(end_tx), snapshot, std::move(events_rx));
  // Everything from here to the return runs without a suspension point: a caller that gets
  // the handle back knows the session is registered and its loop spawned.
  SessionRegistryEntry entry = core->session_registry.insert(snapshot.session_id, handle);

  kLog->info("session started role={} path={} peer={}", proto::PeerRole::Value_Name(snapshot.role),
             proto::PathKind::Value_Name(snapshot.path), snapshot.peer_id);
  send_session_report(*core, snapshot, SessionReportKind::Started, std::nullopt,
                      proto::SessionEndCode::Unspecified);
  emit_event(*core, EngineEvent{EngineEvent::SessionStarted{snapshot}});

  ControlLoopParts parts{core,
                         handle,
                         std::move(control),
                         started,
                         std::move(release),
                         std::move(entry),
                         std::move(outbox_rx),
                         std::move(commands_rx),
                         std::move(events_tx),
                         timings};
  net::spawn_task(core->executor, run_control_loop(std::move(parts)));
  return handle;
}

std::shared_ptr<SessionHandle> find_session(CoreShared& core, const SessionId& session_id) {
  auto found = core.session_registry.with(
      session_id, [](std::shared_ptr<SessionHandle>& handle) { return handle; });
  return found ? std::move(*found) : nullptr;
}

std::shared_ptr<SessionHandle> find_session(CoreShared& core, std::span<const uint8_t> session_id) {
  const auto id = session_id_from_bytes(session_id);
  if (!id) return nullptr;
  return find_session(core, *id);
}

std::vector<std::shared_ptr<SessionHandle>> list_sessions(const CoreShared& core) {
  return core.session_registry.values();
}

SessionSnapshot snapshot_session(const SessionHandle& handle) { return *handle.info.lock(); }

bool session_has_ended(const SessionHandle& handle) {
  return handle.end_watch.borrow().has_value();
}

std::optional<net::UnboundedReceiver<proto::ControlMessage>> take_stream_events(
    SessionHandle& handle) {
  std::optional<net::UnboundedReceiver<proto::ControlMessage>> taken;
  taken.swap(*handle.stream_events.lock());
  return taken;
}

void request_session_end(const SessionHandle& handle, SessionEndCode code) {
  // Sending never waits; once the control loop has dropped its receiver the code is dropped.
  auto commands = handle.commands;
  commands.send(code);
}

bool queue_control_message(const SessionHandle& handle, proto::ControlMessage message) {
  // The loop drops its receiver as the first step of the end, so a message that could no
  // longer be written is refused here rather than silently lost later.
  auto outbox = handle.control_outbox;
  return outbox.send(std::move(message));
}

SessionStatistics session_statistics(const SessionConnection& connection,
                                     std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  return SessionStatistics{connection.stats(), connection.rtt(),
                           std::max(elapsed, std::chrono::steady_clock::duration::zero())};
}

void send_session_report(const CoreShared& core, const SessionSnapshot& snapshot,
                         SessionReportKind kind, std::optional<SessionStatistics> statistics,
                         SessionEndCode end_reason) {
  std::optional<proto::ConnectionFigures> figures;
  if (statistics) {
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(statistics->elapsed, std::chrono::steady_clock::duration::zero()));
    const auto rtt_us = std::max<int64_t>(statistics->rtt.count(), 0);
    figures = proto::ConnectionFigures{
        static_cast<uint64_t>(elapsed_ms.count()), statistics->connection.udp_tx_bytes,
        statistics->connection.udp_rx_bytes, static_cast<uint64_t>(rtt_us)};
  }
  queue_client_message(core, proto::make_client_message(proto::make_session_report(
                                 snapshot.session_id, snapshot.role, kind, snapshot.path,
                                 snapshot.permissions, figures, end_reason)));
}

std::size_t end_all_sessions(CoreShared& core, proto::SessionEndCode::Value code) {
  const auto handles = core.session_registry.values();
  for (const auto& handle : handles) {
    if (handle) request_session_end(*handle, code);
  }
  return handles.size();
}

}  // namespace velm::core
