#include "velm/core/lib/message_handling.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velm/core/path/local_candidates.hpp"
#include "velm/core/path/path_attempt.hpp"
#include "velm/core/session/incoming_offer.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/core/state/core_shared.hpp"
#include "velm/net/async/watch.hpp"
#include "velm/proto/rendezvous_messages.hpp"

namespace velm::core {

namespace {

std::span<const uint8_t> bytes_of(const std::string& field) {
  return {reinterpret_cast<const uint8_t*>(field.data()), field.size()};
}

bool valid_controller_key(const proto::IncomingConnection& incoming) {
  return incoming.has_controller_key() &&
         incoming.controller_key().key_case() == proto::PublicKey::kEd25519 &&
         incoming.controller_key().ed25519().size() == proto::kEd25519KeyLen;
}

// Drops every offer that has waited offer_lifetime or longer (which closes its stop signal and
// releases its path checks, after the map's lock) and tells whether another one fits.
bool room_for_offer(CoreShared& core) {
  const auto now = std::chrono::steady_clock::now();
  const auto lifetime = core.timings.offer_lifetime;
  auto expired = core.pending_offers.take_if([&](const SessionId&, const PendingOffer& offer) {
    return now - offer.received_at >= lifetime;
  });
  expired.clear();
  // Only this handler inserts offers, one message at a time; others only remove them, so the
  // count cannot grow between this check and the insertion.
  return core.pending_offers.size() < kMaxPendingOffers;
}

uint16_t local_port(const CoreShared& core) {
  auto local = core.socket->demux_local_addr();
  return local ? local->port() : 0;
}

void handle_incoming_connection(CoreShared& core, const proto::IncomingConnection& incoming,
                                const LocalCandidateSource& gather) {
  const auto session_id = session_id_from_bytes(incoming.session_id());
  if (!session_id) return;

  const bool fits = room_for_offer(core);
  // A core without its transport (tests driving handshakes in memory) has nothing to run a
  // path attempt on.
  const bool has_transport = core.socket != nullptr && core.router != nullptr;
  if (!fits || !valid_controller_key(incoming) || !core.config.accept_incoming || !has_transport) {
    send_incoming_answer(core, *session_id, false, {});
    return;
  }

  auto [stop_tx, stop_rx] = net::make_watch<bool>(core.executor, false);
  PathAttemptParams params;
  if (incoming.has_relay()) params.relay = incoming.relay();
  params.session_id.assign(session_id->begin(), session_id->end());
  params.check_key.assign(incoming.check_key().begin(), incoming.check_key().end());
  params.peer_candidates.assign(incoming.controller_candidates().begin(),
                                incoming.controller_candidates().end());
  params.role = proto::PeerRole::Controlled;
  // Started before the offer is stored, so whoever finds the offer finds its attempt running.
  // The attempt's path events and relay outcome go unread: the controlled side does not choose
  // a path, it only answers the controller's checks.
  auto attempt = std::make_shared<PathAttempt>(start_path_attempt(
      PathServices{core.executor, core.socket, core.router}, params, std::move(stop_rx)));

  PendingOffer offer;
  offer.received_at = std::chrono::steady_clock::now();
  offer.relay_address = attempt->relay_address();
  offer.stop = std::make_shared<net::WatchSender<bool>>(std::move(stop_tx));
  const auto& key = incoming.controller_key().ed25519();
  std::copy(key.begin(), key.end(), offer.controller_key.begin());
  offer.controller_device_id = incoming.controller_device_id();
  offer.controller_platform = proto::read_platform(incoming.controller_platform());
  offer.path_checks = std::move(attempt);
  spawn_incoming_offer(core.shared_from_this(), *session_id, std::move(offer));

  std::vector<proto::Candidate> candidates;
  if (!core.config.relay_only) candidates = gather(local_port(core));
  send_incoming_answer(core, *session_id, true, std::move(candidates));
}

void deliver_connect_response(CoreShared& core, const proto::ConnectResponse& response) {
  // A late or unknown answer, or one whose waiter gave up, is dropped.
  if (auto waiter = core.connect_waiters.take(response.request_id())) waiter->send(response);
}

void deliver_presence(CoreShared& core, const proto::PresenceResult& result) {
  if (auto waiter = core.presence_waiters.take(result.query_id())) {
    waiter->send(
        std::vector<proto::DevicePresence>(result.devices().begin(), result.devices().end()));
  }
}

void replace_relays(CoreShared& core, const proto::RelayDirectory& directory) {
  core.registration->send_if_modified([&](std::optional<Registration>& registration) {
    if (registration)
      registration->relays.assign(directory.relays().begin(), directory.relays().end());
    return true;
  });
}

// Ends the session and withdraws an offer or approval under the ID; true when any was there.
bool terminate_session(CoreShared& core, const std::string& session_id_bytes) {
  std::optional<std::shared_ptr<SessionHandle>> session;
  if (const auto id = session_id_from_bytes(session_id_bytes)) {
    session = core.session_registry.with(
        *id, [](std::shared_ptr<SessionHandle>& handle) { return handle; });
  }
  // Withdrawn whether or not a session runs under the ID; a malformed ID finds nothing.
  const bool withdrawn = cancel_incoming_offer(core, bytes_of(session_id_bytes));
  if (session && *session) {
    request_session_end(**session, proto::SessionEndCode::TerminatedByOperator);
    return true;
  }
  return withdrawn;
}

ServerMessageVerdict handle_operator_command(CoreShared& core,
                                             const proto::OperatorCommand& command) {
  const uint64_t command_id = command.command_id();
  switch (command.action_case()) {
    case proto::OperatorCommand::kTerminateSession: {
      const bool found = terminate_session(core, command.terminatesession().session_id());
      queue_client_message(
          core, proto::make_client_message(proto::terminate_session_result(command_id, found)));
      return ServerMessageVerdict::Continue;
    }
    case proto::OperatorCommand::kTerminateAllSessions:
    case proto::OperatorCommand::kDeviceBlocked: {
      const auto ended = end_all_sessions(core, proto::SessionEndCode::TerminatedByOperator);
      queue_client_message(
          core, proto::make_client_message(proto::sessions_ended_result(command_id, ended)));
      return command.action_case() == proto::OperatorCommand::kDeviceBlocked
                 ? ServerMessageVerdict::Blocked
                 : ServerMessageVerdict::Continue;
    }
    case proto::OperatorCommand::ACTION_NOT_SET:
      break;
  }
  // No action, or one this version does not know (its field was dropped when decoding).
  queue_client_message(core, proto::make_client_message(proto::unknown_command_result(command_id)));
  return ServerMessageVerdict::Continue;
}

}  // namespace

ServerMessageVerdict handle_server_message(CoreShared& core, const proto::ServerMessage& message) {
  return handle_server_message(core, message, gather_local_candidates);
}

ServerMessageVerdict handle_server_message(CoreShared& core, const proto::ServerMessage& message,
                                           const LocalCandidateSource& gather) {
  switch (message.kind_case()) {
    case proto::ServerMessage::kHello:
    case proto::ServerMessage::kRegisterAccepted:
    case proto::ServerMessage::kRegisterRejected:
      // The registration these belong to is over.
      break;
    case proto::ServerMessage::kConnectResponse:
      deliver_connect_response(core, message.connectresponse());
      break;
    case proto::ServerMessage::kIncomingConnection:
      handle_incoming_connection(core, message.incomingconnection(), gather);
      break;
    case proto::ServerMessage::kConnectCancelled:
      cancel_incoming_offer(core, bytes_of(message.connectcancelled().session_id()));
      break;
    case proto::ServerMessage::kPresenceResult:
      deliver_presence(core, message.presenceresult());
      break;
    case proto::ServerMessage::kRelayDirectory:
      replace_relays(core, message.relaydirectory());
      break;
    case proto::ServerMessage::kOperatorCommand:
      return handle_operator_command(core, message.operatorcommand());
    case proto::ServerMessage::kServerNotice:
      emit_event(core, EngineEvent{EngineEvent::ServerNotice{message.servernotice()}});
      break;
    case proto::ServerMessage::KIND_NOT_SET:
      break;
  }
  return ServerMessageVerdict::Continue;
}

}  // namespace velm::core
