#include "velm/core/session/incoming_connection.hpp"
#include "velm/base/log.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "session/pending_connection.hpp"
#include "velm/core/path/local_candidates.hpp"
#include "velm/core/session/handshake_controlled.hpp"
#include "velm/core/session/outgoing_connect_error.hpp"
#include "velm/core/session/session_connection_binding.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/net/async/sleep.hpp"
#include "velm/net/async/task.hpp"
#include "velm/net/crypto/crypto.hpp"

namespace velm::core {

namespace {

using Clock = std::chrono::steady_clock;

// Application close code of a connection that is not taken up at all.
constexpr uint64_t kRefusedCloseCode = 3;

constexpr ModuleLog<"velm_core::session"> kLog;

bool same_key(const net::PublicKey& a, const net::PublicKey& b) {
  return net::constant_time_eq(net::ByteView(a.data(), a.size()),
                               net::ByteView(b.data(), b.size()));
}

struct ClaimedOffer {
  SessionId session_id{};
  PendingOffer offer;
};

// Takes, for good, the newest pending offer that names `key`; none when no offer does. Looks
// for the newest arrival first, then removes the matching offer of that instant under one
// lock; when a concurrent claim took it in between, looks again.
std::optional<ClaimedOffer> claim_offer(CoreShared& core, const net::PublicKey& key) {
  for (;;) {
    std::optional<Clock::time_point> newest;
    for (const PendingOffer& offer : core.pending_offers.values()) {
      if (same_key(offer.controller_key, key) && (!newest || offer.received_at > *newest)) {
        newest = offer.received_at;
      }
    }
    if (!newest) return std::nullopt;
    bool taken_one = false;
    auto taken = core.pending_offers.take_if([&](const SessionId&, const PendingOffer& offer) {
      if (taken_one || offer.received_at != *newest || !same_key(offer.controller_key, key)) {
        return false;
      }
      taken_one = true;
      return true;
    });
    if (!taken.empty()) return ClaimedOffer{taken.front().first, std::move(taken.front().second)};
  }
}

void stop_offer(const PendingOffer& offer) {
  if (offer.stop) offer.stop->send(true);
}

bool is_auth_refusal(const SessionError& error) {
  return error.get_if<SessionError::Auth>() != nullptr ||
         error.get_if<SessionError::Refused>() != nullptr;
}

}  // namespace

bool came_through_relay(const std::optional<UdpEndpoint>& relay_address,
                        const UdpEndpoint& remote) {
  return relay_address && EndpointEqual{}(*relay_address, remote);
}

asio::ip::address limiter_address(const net::PublicKey& controller_key, const UdpEndpoint& remote,
                                  bool via_relay) {
  if (!via_relay) return remote.address();
  asio::ip::address_v6::bytes_type bytes{};
  std::copy_n(controller_key.begin(), bytes.size(), bytes.begin());
  return asio::ip::address_v6(bytes);
}

asio::awaitable<void> accept_incoming_sessions(std::shared_ptr<CoreShared> core) {
  if (!core->endpoint) co_return;
  const net::QuicEndpoint endpoint = *core->endpoint;
  for (;;) {
    std::optional<net::Incoming> incoming = co_await endpoint.accept();
    if (!incoming) co_return;
    if (core->pending_offers.size() == 0) {
      incoming->refuse();
      continue;
    }
    net::spawn_task(core->executor, run_incoming_connection(core, std::move(*incoming)));
  }
}

asio::awaitable<void> run_incoming_connection(std::shared_ptr<CoreShared> core,
                                              net::Incoming incoming) {
  const ConnectTimings& timings = core->timings.connect;
  detail::PendingConnection pending(core->executor, std::move(incoming));
  auto established = co_await net::with_timeout(pending.established(), timings.incoming_establish);
  if (!established) {
    kLog->debug("incoming session failed error={}", "the connection was not established in time");
    co_return;
  }
  if (!*established) {
    kLog->debug("incoming session failed error={}", established->error().message());
    co_return;
  }
  SharedSessionConnection connection = make_quic_session_connection(std::move(**established));

  const std::optional<net::PublicKey> key = connection->peer_identity_key();
  if (!key) {
    connection->close(kRefusedCloseCode, "no client certificate");
    co_return;
  }
  std::optional<ClaimedOffer> claimed = claim_offer(*core, *key);
  if (!claimed) {
    connection->close(kRefusedCloseCode, "unexpected controller");
    co_return;
  }
  const SessionId& session_id = claimed->session_id;
  const PendingOffer& offer = claimed->offer;

  const UdpEndpoint remote = connection->remote_address();
  const bool via_relay = came_through_relay(offer.relay_address, remote);
  const Clock::time_point started = Clock::now();

  auto sas = co_await compute_sas_text(*connection);
  if (!sas) {
    if (core->router) core->router->unregister_path_checks(session_id);
    kLog->debug("incoming session failed error={}", sas.error().debug());
    // Leaving releases the offer (closing its stop signal) and the connection (closing it).
    co_return;
  }

  SessionSnapshot snapshot;
  snapshot.sas = std::move(*sas);
  snapshot.session_id = session_id;
  snapshot.peer_id = offer.controller_device_id;
  snapshot.role = proto::PeerRole::Controlled;
  snapshot.peer_platform = offer.controller_platform;
  snapshot.path = via_relay ? proto::PathKind::RelayUdp : address_scope(remote);
  send_session_report(*core, snapshot, SessionReportKind::PathChosen, std::nullopt,
                      proto::SessionEndCode::Unspecified);

  // Named before the co_await: GCC 12 mis-destroys aggregate temporaries of a co_await
  // expression.
  IncomingController controller =
      incoming_controller(offer, limiter_address(offer.controller_key, remote, via_relay));
  auto handshake =
      co_await handshake_controlled(core, connection, std::move(controller), session_id);
  if (!handshake) {
    const SessionError& error = handshake.error();
    kLog->debug("incoming session not started failure={}", error.debug());
    if (core->router) core->router->unregister_path_checks(session_id);
    stop_offer(offer);
    if (is_auth_refusal(error)) {
      send_session_report(*core, snapshot, SessionReportKind::AuthFailed, std::nullopt,
                          proto::SessionEndCode::AuthFailed);
    }
    // The controller reads the refusal first; it closes itself, or this side does soon after.
    (void)co_await net::with_timeout(connection->closed(), timings.controller_close_wait);
    connection->close(close_code_for_error(error), "");
    co_return;
  }

  snapshot.peer_name = handshake->peer_info.device_name();
  snapshot.permissions = handshake->permissions;
  snapshot.by_password = handshake->by_password;
  if (core->router) core->router->unregister_path_checks(session_id);
  stop_offer(offer);
  (void)start_session(core, std::move(snapshot), std::move(connection),
                      std::move(handshake->control), started,
                      SessionRelease{std::nullopt, offer.path_checks}, timings.session);
}

}  // namespace velm::core
