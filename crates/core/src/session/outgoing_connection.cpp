#include "velm/core/session/outgoing_connection.hpp"
#include "velm/base/log.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "session/pending_connection.hpp"
#include "velm/core/path/local_candidates.hpp"
#include "velm/core/session/handshake_controller.hpp"
#include "velm/core/session/path_choice.hpp"
#include "velm/core/session/peer_alias.hpp"
#include "velm/net/async/oneshot.hpp"
#include "velm/net/async/sleep.hpp"
#include "velm/net/async/task.hpp"
#include "velm/net/crypto/crypto.hpp"
#include "velm/net/quic/quic_config.hpp"
#include "velm/net/tls/certificate.hpp"
#include "velm/net/tls/tls_config.hpp"
#include "velm/proto/rendezvous_messages.hpp"

namespace velm::core {

namespace {

using Clock = std::chrono::steady_clock;
using Result = velm::expected<std::shared_ptr<SessionHandle>, OutgoingConnectError>;

constexpr ModuleLog<"velm_core::session"> kLog;

velm::unexpected<OutgoingConnectError> fail(OutgoingConnectError error) {
  return velm::unexpected(std::move(error));
}

velm::unexpected<OutgoingConnectError> failed(std::string text) {
  return fail(OutgoingConnectError::Failed{std::move(text)});
}

// The peer's platform as the offer gave it; a number outside the enumeration reads as
// Unspecified.
proto::DevicePlatform::Value offered_platform(const proto::PeerOffer& offer) {
  return proto::read_platform(offer.peer_platform());
}

bool is_auth_refusal(const SessionError& error) {
  return error.get_if<SessionError::Auth>() != nullptr ||
         error.get_if<SessionError::Refused>() != nullptr;
}

// The pinned client configuration of one connection to `peer_key`.
velm::expected<net::QuicClientConfig, std::string> session_client_config(
    const net::IdentityKey& identity, const net::PublicKey& peer_key) {
  auto tls = net::client_tls_config(net::PeerKeyPolicy::pinned(peer_key), &identity,
                                    {std::string(kSessionAlpn)});
  if (!tls) return velm::unexpected(tls.error().message());
  auto quic =
      net::quic_client_config(std::move(*tls), net::kSessionKeepAlive, net::kSessionIdleTimeout);
  if (!quic) return velm::unexpected(quic.error().message());
  return std::move(*quic);
}

}  // namespace

asio::awaitable<Result> connect_outgoing(std::shared_ptr<CoreShared> core, uint64_t target,
                                         std::optional<std::string> password,
                                         proto::Permissions requested, bool relay_only) {
  const ConnectTimings& timings = core->timings.connect;
  const std::optional<uint64_t> device_id = registered_device_id(*core);
  if (!device_id) co_return fail(OutgoingConnectError::NotRegistered{});

  const auto request_id = net::random_range(1, std::numeric_limits<uint64_t>::max());
  if (!request_id) co_return failed(request_id.error().message());

  // The waiter leaves the map on every way out, an abandoned connect included.
  auto [answer_sender, answer] = net::make_oneshot<proto::ConnectResponse>(core->executor);
  auto waiter = core->connect_waiters.insert(*request_id, std::move(answer_sender));

  const bool effective_relay_only = relay_only || core->config.relay_only;
  if (!core->socket) co_return failed("no shared socket");
  const auto local = core->socket->demux_local_addr();
  if (!local) co_return failed(local.error().message());
  std::vector<proto::Candidate> candidates;
  if (!effective_relay_only) candidates = gather_local_candidates(local->port());

  queue_client_message(*core, proto::make_client_message(proto::make_connect_request(
                                  *request_id, target, candidates, current_nat_mapping(*core),
                                  effective_relay_only, requested)));

  auto answered = co_await net::with_timeout(answer.receive(), timings.answer_wait);
  (void)waiter.take();
  if (!answered) co_return fail(OutgoingConnectError::Timeout{});
  if (!*answered) co_return fail(OutgoingConnectError::NotRegistered{});
  const proto::ConnectResponse& response = **answered;
  switch (response.result_case()) {
    case proto::ConnectResponse::RESULT_NOT_SET:
      co_return failed("empty answer from the service");
    case proto::ConnectResponse::kError:
      co_return fail(OutgoingConnectError::Refused{
          proto::read_connect_error_reason(response.error().reason()),
          std::chrono::milliseconds(response.error().retry_after_ms())});
    case proto::ConnectResponse::kOffer:
      break;
  }
  const proto::PeerOffer& offer = response.offer();
  const auto session_id = require_session_id(offer.session_id());
  if (!session_id) co_return fail(session_id.error());
  const auto peer_key = require_peer_key(offer.has_peer_key() ? &offer.peer_key() : nullptr);
  if (!peer_key) co_return fail(peer_key.error());
  if (!core->router || !core->endpoint || !core->identity) {
    co_return failed("the core has no session transport");
  }

  // Dropping the stop signal's sender (any way out) also stops the attempt's tasks.
  auto stop_signal = net::make_watch<bool>(core->executor, false);
  net::WatchSender<bool> stop = std::move(stop_signal.first);
  PathAttemptParams params;
  if (offer.has_relay()) params.relay = offer.relay();
  params.session_id.assign(session_id->begin(), session_id->end());
  params.check_key.assign(offer.check_key().begin(), offer.check_key().end());
  params.peer_candidates.assign(offer.peer_candidates().begin(), offer.peer_candidates().end());
  params.role = proto::PeerRole::Controller;
  // Shared: after the start the session keeps the router entry and the upgrade reads it.
  auto attempt = std::make_shared<PathAttempt>(
      start_path_attempt(PathServices{core->executor, core->socket, core->router}, params,
                         std::move(stop_signal.second)));

  const std::optional<PathRoute> route =
      co_await choose_path(*attempt, timings.path_choice, timings.relay_grace);
  if (!route) {
    stop.send(true);
    core->router->unregister_path_checks(*session_id);
    proto::ConnectFinished finished;
    finished.set_session_id(session_id->data(), session_id->size());
    queue_client_message(*core, proto::make_client_message(std::move(finished)));
    co_return fail(OutgoingConnectError::NoPath{});
  }
  kLog->debug("path chosen chosen={}", route->text());

  PeerAliasMapping alias(core->executor, core->socket, next_peer_alias(*core->socket),
                         route->address(), timings.session.alias_release);
  const auto finish = [&](OutgoingConnectError error) {
    return fail(finish_path_attempt(stop, *session_id, std::move(alias), *core, std::move(error)));
  };

  auto client = session_client_config(*core->identity, *peer_key);
  if (!client) co_return finish(OutgoingConnectError::Failed{client.error()});
  auto connecting = core->endpoint->connect(*client, alias.alias(), net::kPeerName);
  if (!connecting) co_return finish(OutgoingConnectError::Failed{connecting.error().message()});
  // Abandoned before it stands, the connection keeps the alias until the endpoint gives it up.
  detail::PendingConnection pending(core->executor, std::move(*connecting), alias.share());
  auto established = co_await net::with_timeout(pending.established(), timings.quic_connect);
  if (!established) co_return finish(OutgoingConnectError::Timeout{});
  if (!*established) co_return finish(OutgoingConnectError::Failed{established->error().message()});

  const Clock::time_point started = Clock::now();
  const bool by_password = password.has_value() && !password->empty();
  SessionSnapshot snapshot;
  snapshot.session_id = *session_id;
  snapshot.peer_id = target;
  snapshot.role = proto::PeerRole::Controller;
  snapshot.peer_platform = offered_platform(offer);
  snapshot.path = std::holds_alternative<PathRoute::Relay>(route->route)
                      ? proto::PathKind::RelayUdp
                      : address_scope(route->address());
  snapshot.permissions = requested;
  snapshot.by_password = by_password;
  send_session_report(*core, snapshot, SessionReportKind::PathChosen, std::nullopt,
                      proto::SessionEndCode::Unspecified);

  SharedSessionConnection connection = make_quic_session_connection(std::move(**established));
  // Built before the co_await: GCC 12 destroys an aggregate temporary of a co_await expression
  // twice.
  OutgoingSession outgoing{*session_id, *peer_key, *device_id, std::move(password), requested};
  auto handshake = co_await handshake_controller(core, connection, std::move(outgoing));
  if (!handshake) {
    const SessionError& error = handshake.error();
    kLog->debug("outgoing session not started failure={}", error.debug());
    if (is_auth_refusal(error)) {
      send_session_report(*core, snapshot, SessionReportKind::AuthFailed, std::nullopt,
                          proto::SessionEndCode::AuthFailed);
    }
    connection->close(close_code_for_error(error), "");
    co_return finish(to_outgoing_connect_error(error));
  }

  snapshot.peer_name = handshake->peer_info.device_name();
  snapshot.sas = handshake->sas;
  snapshot.permissions = handshake->permissions;
  // From here to the return there is no wait: a registered session is always handed back.
  const UdpEndpoint peer_alias = alias.hand_over();
  auto handle =
      start_session(core, std::move(snapshot), std::move(connection), std::move(handshake->control),
                    started, SessionRelease{peer_alias, attempt}, timings.session);
  if (std::holds_alternative<PathRoute::Relay>(route->route)) {
    net::spawn_task(core->executor,
                    upgrade_to_direct_path(core, handle, std::move(attempt), peer_alias,
                                           std::move(stop), started, timings.upgrade_window));
  } else {
    stop.send(true);
  }
  co_return handle;
}

}  // namespace velm::core
