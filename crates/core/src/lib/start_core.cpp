#include "velm/core/lib/start_core.hpp"
#include "velm/base/log.hpp"

#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "velm/core/lib/message_handling.hpp"
#include "velm/core/rendezvous/rendezvous_client.hpp"
#include "velm/core/session/incoming_connection.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/core/state/one_time_password.hpp"
#include "velm/core/state/state_files.hpp"
#include "velm/net/async/task.hpp"
#include "velm/net/quic/quic_config.hpp"
#include "velm/net/tls/tls_config.hpp"

namespace velm::core {

namespace {

constexpr ModuleLog<"velm_core::core"> kLog;

velm::unexpected<StartError> fail(StartError::Step step, std::string text) {
  return velm::unexpected(StartError{step, std::move(text)});
}

// The session endpoint's server configuration: the device certificate, the one session ALPN,
// and a client certificate of any Ed25519 key (the key is matched against the pending offers
// when the connection arrives).
velm::expected<net::QuicServerConfig, StartError> session_server_config(
    const net::IdentityKey& identity) {
  auto tls = net::server_tls_config(identity, {std::string(kSessionAlpn)},
                                    net::ClientCertMode::required(net::PeerKeyPolicy::any_key()));
  if (!tls) return fail(StartError::Step::TlsConfig, tls.error().message());
  auto quic =
      net::quic_server_config(std::move(*tls), net::kSessionKeepAlive, net::kSessionIdleTimeout);
  if (!quic) return fail(StartError::Step::QuicConfig, quic.error().message());
  return std::move(*quic);
}

// The rendezvous client's view of the core: the same registration watch, NAT slot, stop flag,
// socket, router, endpoint and identity; its callbacks reach the core's own operations.
std::shared_ptr<RendezvousShared> rendezvous_shared(const std::shared_ptr<CoreShared>& core) {
  auto shared = std::make_shared<RendezvousShared>(RendezvousShared{
      .config = {},
      .identity = core->identity,
      .endpoint = *core->endpoint,
      .socket = core->socket,
      .router = core->router,
      .publish_status = {},
      .stop_flag = core->stop_flag->subscribe(),
      .registration = core->registration,
      .nat_slot = core->nat_mapping,
      .handle_server_message = {},
      .end_all_sessions = {},
      .nat_timings = core->timings.nat,
      .timings = core->timings.rendezvous,
  });
  shared->config.server = core->config.server;
  shared->config.server_key = core->config.server_key;
  shared->config.relay_only = core->config.relay_only;
  shared->config.accept_incoming = core->config.accept_incoming;
  shared->config.data_dir = core->state_dir;
  shared->config.device_info = clone_device_info(core->config.device_info);
  shared->publish_status = [core](const RendezvousStatus& status) {
    emit_event(*core, EngineEvent{EngineEvent::Status{status}});
  };
  shared->handle_server_message = [core](const proto::ServerMessage& message) {
    return handle_server_message(*core, message);
  };
  shared->end_all_sessions = [core](proto::SessionEndCode::Value code) {
    return end_all_sessions(*core, code);
  };
  return shared;
}

}  // namespace

asio::awaitable<velm::expected<StartedCore, StartError>> start_core(CoreConfig config,
                                                                    CoreExecutors executors,
                                                                    CoreTimings timings) {
  auto state_dir = ensure_state_dir(config.data_dir);
  if (!state_dir) co_return fail(StartError::Step::StateFolder, state_dir.error().message());

  auto loaded_identity = load_identity(*state_dir);
  if (!loaded_identity) {
    co_return fail(StartError::Step::Identity, loaded_identity.error().message());
  }
  auto identity = std::make_shared<const net::IdentityKey>(std::move(*loaded_identity));

  auto bound = bind_demux_socket(executors.runtime, config.bind_address);
  if (!bound) co_return fail(StartError::Step::Socket, bound.error().message());
  auto socket = std::move(bound->socket);
  // The router task lives until the socket closes, so every failure from here on closes it.
  auto router = spawn_router(executors.runtime, socket, std::move(bound->router_queue));

  auto server = session_server_config(*identity);
  if (!server) {
    socket->close();
    co_return velm::unexpected(server.error());
  }
  auto endpoint = net::QuicEndpoint::open(executors.runtime, socket, net::base_transport_config(),
                                          std::move(*server));
  if (!endpoint) {
    socket->close();
    co_return fail(StartError::Step::Endpoint, endpoint.error().message());
  }

  auto [events_tx, events_rx] = net::make_unbounded_channel<EngineEvent>(executors.runtime);
  auto [outbox_tx, outbox_rx] =
      net::make_unbounded_channel<proto::ClientMessage>(executors.runtime);

  auto permanent = load_permanent_password(*state_dir);

  auto core = std::make_shared<CoreShared>(std::move(config), std::move(timings), *state_dir,
                                           executors.runtime, executors.blocking,
                                           std::move(events_tx), std::move(outbox_tx));
  core->socket = socket;
  core->endpoint = *endpoint;
  core->router = router;
  core->identity = identity;
  core->credentials.lock()->permanent = std::move(permanent);

  auto first = co_await renew_one_time_password(core);
  if (!first) {
    core.reset();
    // The endpoint must have stopped touching the socket before the socket may close.
    co_await endpoint->stop();
    socket->close();
    co_return fail(StartError::Step::OneTimePassword, first.error().message());
  }

  net::spawn_task(core->executor,
                  run_rendezvous_client(rendezvous_shared(core), std::move(outbox_rx)));
  net::spawn_task(core->executor, accept_incoming_sessions(core));

  if (auto local = socket->demux_local_addr()) {
    kLog->info("core started state_dir={} local={}:{}", core->state_dir.string(),
               local->address().to_string(), local->port());
  }
  co_return StartedCore{std::move(core), std::move(events_rx)};
}

velm::expected<StartedCore, StartError> start_core_blocking(CoreRuntime& runtime, CoreConfig config,
                                                            CoreTimings timings) {
  // co_spawn needs a default-constructible result; the optional is always filled.
  auto run =
      [](CoreConfig c, CoreExecutors executors,
         CoreTimings t) -> asio::awaitable<std::optional<velm::expected<StartedCore, StartError>>> {
    co_return co_await start_core(std::move(c), std::move(executors), std::move(t));
  };
  auto started = asio::co_spawn(runtime.executor(),
                                run(std::move(config), runtime.executors(), std::move(timings)),
                                asio::use_future);
  return std::move(*started.get());
}

}  // namespace velm::core
