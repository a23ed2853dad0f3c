#include "velm/testing/rendezvous_service.hpp"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "velm/net/async/channel.hpp"
#include "velm/net/async/oneshot.hpp"
#include "velm/net/async/select.hpp"
#include "velm/net/async/sleep.hpp"
#include "velm/net/async/task.hpp"
#include "velm/net/crypto/crypto.hpp"
#include "velm/net/framing/framing.hpp"
#include "velm/net/quic/quic_config.hpp"
#include "velm/net/quic/quic_endpoint.hpp"
#include "velm/net/quic/socket_address.hpp"
#include "velm/net/tls/tls_config.hpp"
#include "velm/proto/device_id.hpp"
#include "velm/proto/rendezvous_messages.hpp"
#include "velm/testing/relay_token.hpp"

namespace velm::testing {
namespace {

using Millis = std::chrono::milliseconds;

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  (void)net::fill_random(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  return out;
}

net::ByteView view(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

proto::Candidate reflexive_candidate(const net::UdpEndpoint& observed) {
  proto::Candidate candidate;
  candidate.set_kind(proto::CandidateKind::ServerReflexive);
  *candidate.mutable_address() = net::ip_to_bytes(observed);
  candidate.set_priority(1);
  return candidate;
}

// What a registered connection's loop handles next, in arrival order: a message of the
// device, a message for it, or the end (stream ended, read failed or connection closed).
struct Step {
  std::optional<proto::ClientMessage> from_client;
  std::optional<proto::ServerMessage> to_client;
  bool end = false;
};

// A registered device with a live connection.
struct Device {
  Device(net::QuicConnection connection_handle, net::UnboundedSender<Step> sender)
      : steps(std::move(sender)), quic(std::move(connection_handle)) {}

  // Queues `message` for the device's connection; false once it is gone.
  bool push(proto::ServerMessage message) {
    return steps.send(Step{std::nullopt, std::move(message), false});
  }

  uint64_t connection = 0;
  uint64_t device_id = 0;
  net::PublicKey key{};
  net::UdpEndpoint observed;
  std::vector<proto::Candidate> candidates;
  proto::DevicePlatform::Value platform = proto::DevicePlatform::Unspecified;
  bool accept_incoming = false;
  bool relay_only = false;  // as registered: its address is never offered as a candidate
  net::UnboundedSender<Step> steps;
  net::QuicConnection quic;
};

}  // namespace

struct RendezvousService::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, RendezvousServiceOptions opts, net::IdentityKey id)
      : executor(std::move(ex)), options(std::move(opts)), identity(std::move(id)) {}

  RendezvousKnobs knobs_copy() const {
    std::lock_guard lock(mutex);
    return knobs;
  }

  void record(uint64_t connection, const proto::ClientMessage& message) {
    std::lock_guard lock(mutex);
    received.push_back({connection, message});
  }

  // The ID for `key`: the one it holds, the one it asks for when that is free and valid, or
  // a new one. KeyMismatch when the asked ID belongs to another key.
  velm::expected<uint64_t, proto::RegisterRejectReason::Value> register_key(
      const net::PublicKey& key, uint64_t asked, std::optional<uint64_t> forced) {
    std::lock_guard lock(mutex);
    if (forced) return *forced;
    if (asked != 0) {
      auto owner = owners.find(asked);
      if (owner != owners.end() && owner->second != key) {
        return velm::unexpected(proto::RegisterRejectReason::KeyMismatch);
      }
    }
    if (auto held = registry.find(key); held != registry.end()) return held->second;
    uint64_t id = 0;
    if (asked != 0 && proto::check_device_id(asked)) {
      id = asked;
    } else {
      // Eight random digits and the one check digit that makes them a valid ID.
      while (id == 0 || owners.contains(id)) {
        const uint64_t prefix = net::random_range(10'000'000, 99'999'999).value_or(12'345'678);
        for (uint64_t digit = 0; digit < 10; ++digit) {
          if (proto::check_device_id(prefix * 10 + digit)) id = prefix * 10 + digit;
        }
      }
    }
    registry[key] = id;
    owners[id] = key;
    return id;
  }

  void set_online(const std::shared_ptr<Device>& device) {
    std::shared_ptr<Device> previous;
    {
      std::lock_guard lock(mutex);
      auto& slot = online[device->device_id];
      previous = std::exchange(slot, device);
    }
    if (previous) previous->quic.close(0, "replaced");
  }

  void set_offline(const std::shared_ptr<Device>& device) {
    std::lock_guard lock(mutex);
    auto it = online.find(device->device_id);
    if (it != online.end() && it->second == device) online.erase(it);
  }

  std::shared_ptr<Device> online_device(uint64_t id) const {
    std::lock_guard lock(mutex);
    auto it = online.find(id);
    return it == online.end() ? nullptr : it->second;
  }

  bool known(uint64_t id) const {
    std::lock_guard lock(mutex);
    return owners.contains(id);
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
    }
    // Dropping the sender ends the lifetime task's wait.
    std::optional<net::OneshotSender<bool>> lifetime_end;
    {
      std::lock_guard lock(mutex);
      lifetime_end.swap(stop_signal);
    }
    endpoint->close_endpoint(0, "service stopped");
  }

  // See RendezvousService::relay_allocation.
  std::optional<proto::RelayAllocation> relay_allocation(const std::string& session_id,
                                                         const RendezvousKnobs& with) const {
    const auto validity = with.relay_token_validity;
    if (with.relay) {
      auto allocation = with.relay->issue_allocation(identity, session_id, validity);
      if (!allocation) return std::nullopt;
      return std::move(*allocation);
    }
    if (!with.session_relay) return std::nullopt;
    auto token = mint_relay_token(identity, RelayGrant{0, expiry_after(validity), session_id});
    if (!token) return std::nullopt;
    proto::RelayAllocation allocation;
    *allocation.mutable_endpoint() = *with.session_relay;
    *allocation.mutable_token() = std::move(*token);
    return allocation;
  }

  // Starts `body` as a task of its own, counted in live_tasks until its frame is gone.
  net::TaskHandle spawn(asio::awaitable<void> body);

  const asio::any_io_executor executor;
  const RendezvousServiceOptions options;
  // Tasks still running; the owner waits for 0 before it lets the executor go.
  const std::shared_ptr<std::atomic<int>> live_tasks = std::make_shared<std::atomic<int>>(0);
  const net::IdentityKey identity;
  std::optional<net::QuicEndpoint> endpoint;
  net::UdpEndpoint address;
  std::optional<net::OneshotSender<bool>> stop_signal;  // guarded by mutex

  mutable std::mutex mutex;
  RendezvousKnobs knobs;                                                     // guarded by mutex
  std::map<net::PublicKey, uint64_t> registry;                               // guarded by mutex
  std::map<uint64_t, net::PublicKey> owners;                                 // guarded by mutex
  std::map<uint64_t, std::shared_ptr<Device>> online;                        // guarded by mutex
  std::map<std::string, net::OneshotSender<proto::IncomingAnswer>> pending;  // guarded by mutex
  std::vector<ReceivedMessage> received;                                     // guarded by mutex
  std::vector<ClosedConnection> closed;                                      // guarded by mutex
  uint64_t connections = 0;                                                  // guarded by mutex
  uint64_t refused = 0;                                                      // guarded by mutex
  bool stopped = false;                                                      // guarded by mutex
};

namespace {

using Impl = RendezvousService::Impl;

asio::awaitable<void> counted(std::shared_ptr<std::atomic<int>> live, asio::awaitable<void> body) {
  struct Done {
    std::atomic<int>& count;
    ~Done() { --count; }
  } done{*live};
  co_await std::move(body);
}

proto::ServerMessage rejected_message(const proto::RegisterRejected& rejected) {
  proto::ServerMessage message;
  *message.mutable_registerrejected() = rejected;
  return message;
}

proto::ServerMessage connect_error(uint64_t request_id, proto::ConnectErrorReason::Value reason,
                                   uint32_t retry_after_ms) {
  proto::ServerMessage message;
  auto* response = message.mutable_connectresponse();
  response->set_request_id(request_id);
  response->mutable_error()->set_reason(reason);
  response->mutable_error()->set_retry_after_ms(retry_after_ms);
  return message;
}

// Brokers one ConnectRequest: announces it to the target, waits for its answer and gives the
// requester an offer or an error.
asio::awaitable<void> broker(std::shared_ptr<Impl> impl, std::shared_ptr<Device> requester,
                             proto::ConnectRequest request) {
  const RendezvousKnobs knobs = impl->knobs_copy();
  if (knobs.connect_silent) co_return;
  const uint64_t request_id = request.request_id();
  auto refuse = [&](proto::ConnectErrorReason::Value reason) {
    requester->push(connect_error(request_id, reason, knobs.connect_retry_after_ms));
  };
  if (knobs.connect_error) co_return refuse(*knobs.connect_error);
  const uint64_t target_id = request.target_device_id();
  if (target_id == requester->device_id) co_return refuse(proto::ConnectErrorReason::SelfConnect);
  if (!impl->known(target_id)) co_return refuse(proto::ConnectErrorReason::TargetNotFound);
  std::shared_ptr<Device> target = impl->online_device(target_id);
  if (!target) co_return refuse(proto::ConnectErrorReason::TargetOffline);
  if (!target->accept_incoming) co_return refuse(proto::ConnectErrorReason::TargetNotAccepting);

  const std::string session_id = random_bytes(16);
  const std::string check_key = random_bytes(32);
  const std::optional<proto::RelayAllocation> relay = impl->relay_allocation(session_id, knobs);

  auto [answer_tx, answer_rx] = net::make_oneshot<proto::IncomingAnswer>(impl->executor);
  {
    std::lock_guard lock(impl->mutex);
    impl->pending.insert_or_assign(session_id, std::move(answer_tx));
  }
  proto::ServerMessage announce;
  auto* incoming = announce.mutable_incomingconnection();
  incoming->set_session_id(session_id);
  incoming->set_controller_device_id(requester->device_id);
  incoming->mutable_controller_key()->set_ed25519(
      std::string(requester->key.begin(), requester->key.end()));
  for (const auto& c : request.candidates()) *incoming->add_controller_candidates() = c;
  // A relay-only side's address is not handed out: its peer must not reach it directly.
  const bool controller_relay_only = request.relay_only() || requester->relay_only;
  if (!controller_relay_only) {
    *incoming->add_controller_candidates() = reflexive_candidate(requester->observed);
  }
  if (relay) *incoming->mutable_relay() = *relay;
  incoming->set_check_key(check_key);
  incoming->set_purpose(request.purpose());
  incoming->set_controller_platform(requester->platform);
  target->push(std::move(announce));

  auto got = co_await net::with_timeout(answer_rx.receive(), knobs.answer_timeout);
  {
    std::lock_guard lock(impl->mutex);
    impl->pending.erase(session_id);
  }
  if (!got || !*got) co_return refuse(proto::ConnectErrorReason::Timeout);
  const proto::IncomingAnswer answer = **got;
  if (!answer.accepted()) co_return refuse(proto::ConnectErrorReason::TargetNotAccepting);
  if (knobs.answer_delay.count() > 0) co_await net::sleep_for(knobs.answer_delay);

  proto::ServerMessage message;
  auto* response = message.mutable_connectresponse();
  response->set_request_id(request_id);
  auto* offer = response->mutable_offer();
  offer->set_session_id(knobs.malformed_offer ? session_id.substr(0, 15) : session_id);
  offer->mutable_peer_key()->set_ed25519(std::string(target->key.begin(), target->key.end()));
  for (const auto& c : answer.candidates()) *offer->add_peer_candidates() = c;
  if (!target->relay_only) *offer->add_peer_candidates() = reflexive_candidate(target->observed);
  if (relay) *offer->mutable_relay() = *relay;
  offer->set_check_key(check_key);
  offer->set_peer_platform(target->platform);
  requester->push(std::move(message));
}

// What the service does with one message of a registered device; an answer to write back.
std::optional<proto::ServerMessage> handle(const std::shared_ptr<Impl>& impl,
                                           const std::shared_ptr<Device>& device,
                                           const proto::ClientMessage& message) {
  if (message.has_connectrequest()) {
    (void)impl->spawn(broker(impl, device, message.connectrequest()));
    return std::nullopt;
  }
  if (message.has_incominganswer()) {
    std::optional<net::OneshotSender<proto::IncomingAnswer>> waiter;
    {
      std::lock_guard lock(impl->mutex);
      auto it = impl->pending.find(message.incominganswer().session_id());
      if (it != impl->pending.end()) {
        waiter.emplace(std::move(it->second));
        impl->pending.erase(it);
      }
    }
    if (waiter) waiter->send(message.incominganswer());
    return std::nullopt;
  }
  if (message.has_presencequery()) {
    proto::ServerMessage answer;
    auto* result = answer.mutable_presenceresult();
    result->set_query_id(message.presencequery().query_id());
    for (uint64_t id : message.presencequery().device_ids()) {
      auto* entry = result->add_devices();
      entry->set_device_id(id);
      entry->set_state(impl->online_device(id) ? proto::PresenceState::Online
                                               : proto::PresenceState::Offline);
    }
    return answer;
  }
  return std::nullopt;
}

// Reads and drops frames until the client ends its side, then ends ours.
asio::awaitable<void> wait_for_end(net::FramedReader& reader, net::FramedWriter& writer) {
  for (;;) {
    auto frame = co_await reader.read_frame();
    if (!frame || !*frame) break;
  }
  (void)writer.finish();
}

// Reads the stream to its end on a task of its own and hands each message on.
asio::awaitable<void> read_client_messages(std::unique_ptr<net::FramedReader> reader,
                                           net::UnboundedSender<Step> steps) {
  for (;;) {
    auto read = co_await reader->read_message<proto::ClientMessage>();
    if (!read || !*read) {
      steps.send(Step{std::nullopt, std::nullopt, true});
      co_return;
    }
    steps.send(Step{std::move(**read), std::nullopt, false});
  }
}

asio::awaitable<void> watch_closed(net::QuicConnection connection,
                                   net::UnboundedSender<Step> steps) {
  (void)co_await connection.closed();
  steps.send(Step{std::nullopt, std::nullopt, true});
}

// Everything the loop waits for arrives on one channel, fed by tasks that each wait for one
// thing, so no wait is ever abandoned halfway.
asio::awaitable<void> serve_registered(std::shared_ptr<Impl> impl, std::shared_ptr<Device> device,
                                       net::UnboundedReceiver<Step> steps,
                                       std::unique_ptr<net::FramedReader> reader,
                                       net::FramedWriter& writer) {
  (void)impl->spawn(read_client_messages(std::move(reader), device->steps));
  (void)impl->spawn(watch_closed(device->quic, device->steps));
  for (;;) {
    auto step = co_await steps.receive();
    if (!step || step->end) break;
    if (step->from_client) {
      impl->record(device->connection, *step->from_client);
      if (auto answer = handle(impl, device, *step->from_client)) {
        auto written = co_await writer.write_message(*answer);
        if (!written) break;
      }
    }
    if (step->to_client) {
      auto written = co_await writer.write_message(*step->to_client);
      if (!written) break;
    }
  }
  // The client ended its side (or the connection is gone): end ours, so it knows that
  // everything it wrote was read.
  (void)writer.finish();
}

// Greeting, registration and serving on one connection.
asio::awaitable<void> converse(std::shared_ptr<Impl> impl, net::QuicConnection connection,
                               uint64_t number) {
  auto stream = co_await connection.accept_bi();
  if (!stream) co_return;
  net::FramedWriter writer(std::move(stream->send), proto::kRendezvousMaxFrameLen);
  auto reader =
      std::make_unique<net::FramedReader>(std::move(stream->recv), proto::kRendezvousMaxFrameLen);
  if (impl->knobs_copy().silent) {
    (void)co_await connection.closed();
    co_return;
  }

  auto first = co_await reader->read_message<proto::ClientMessage>();
  if (!first || !*first) co_return;
  impl->record(number, **first);
  const auto& hello = (*first)->clienthello();
  if (!(*first)->has_clienthello() || hello.public_key().ed25519().size() != 32) {
    connection.close(1, "expected ClientHello");
    co_return;
  }
  net::PublicKey key{};
  std::copy_n(hello.public_key().ed25519().begin(), 32, key.begin());

  RendezvousKnobs knobs = impl->knobs_copy();
  if (knobs.reject_hello) {
    auto written = co_await writer.write_message(rejected_message(*knobs.reject_hello));
    if (written) {
      co_await wait_for_end(*reader, writer);
    }
    co_return;
  }
  const std::string challenge = random_bytes(32);
  proto::ServerMessage greeting;
  auto* server_hello = greeting.mutable_hello();
  server_hello->mutable_protocol_version()->set_major(1);
  server_hello->set_challenge(challenge);
  server_hello->set_server_time_unix_ms(static_cast<uint64_t>(
      std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  if (knobs.minimum_app_version) {
    *server_hello->mutable_minimum_app_version() = *knobs.minimum_app_version;
  }
  auto greeted = co_await writer.write_message(greeting);
  if (!greeted) co_return;

  auto second = co_await reader->read_message<proto::ClientMessage>();
  if (!second || !*second) co_return;
  impl->record(number, **second);
  if (!(*second)->has_register_()) {
    connection.close(1, "expected Register");
    co_return;
  }
  const proto::Register& reg = (*second)->register_();

  auto exporter = co_await connection.export_tls_binding(net::kRegistrationExporterLabel);
  bool signature_ok = false;
  if (exporter && reg.signature().size() == 64) {
    const auto signed_bytes =
        net::registration_message(view(challenge), *exporter, reg.device_id());
    signature_ok =
        net::verify_signature(key, signed_bytes,
                              std::span<const uint8_t, 64>(
                                  reinterpret_cast<const uint8_t*>(reg.signature().data()), 64))
            .has_value();
  }
  knobs = impl->knobs_copy();
  std::optional<proto::RegisterRejected> refusal = knobs.reject_register;
  if (!refusal && !signature_ok) {
    refusal.emplace();
    refusal->set_reason(proto::RegisterRejectReason::BadSignature);
  }
  velm::expected<uint64_t, proto::RegisterRejectReason::Value> id = uint64_t{0};
  if (!refusal) {
    id = impl->register_key(key, reg.device_id(), knobs.assign_id);
    if (!id) {
      refusal.emplace();
      refusal->set_reason(id.error());
    }
  }
  if (refusal) {
    auto written = co_await writer.write_message(rejected_message(*refusal));
    if (written) {
      co_await wait_for_end(*reader, writer);
    }
    co_return;
  }

  auto [steps_tx, steps_rx] = net::make_unbounded_channel<Step>(impl->executor);
  auto device = std::make_shared<Device>(connection, std::move(steps_tx));
  device->connection = number;
  device->device_id = *id;
  device->key = key;
  device->observed = connection.remote_address();
  device->candidates.assign(reg.candidates().begin(), reg.candidates().end());
  device->platform = reg.device_info().platform();
  device->accept_incoming = reg.flags().accept_incoming();
  device->relay_only = reg.flags().relay_only();

  proto::ServerMessage welcome;
  auto* accepted = welcome.mutable_registeraccepted();
  accepted->set_device_id(*id);
  *accepted->mutable_observed_address() = net::ip_to_bytes(device->observed);
  accepted->set_keepalive_interval_ms(15'000);
  *accepted->mutable_relays() = knobs.relays;
  if (knobs.nat_probe) *accepted->mutable_nat_probe() = *knobs.nat_probe;
  auto welcomed = co_await writer.write_message(welcome);
  if (!welcomed) co_return;

  impl->set_online(device);
  co_await serve_registered(impl, device, std::move(steps_rx), std::move(reader), writer);
  impl->set_offline(device);
}

asio::awaitable<void> record_close(std::shared_ptr<Impl> impl, net::QuicConnection connection,
                                   uint64_t number) {
  net::ConnectionError reason = co_await connection.closed();
  std::lock_guard lock(impl->mutex);
  impl->closed.push_back({number, std::move(reason)});
}

asio::awaitable<void> serve_connection(std::shared_ptr<Impl> impl, net::Incoming incoming) {
  if (impl->knobs_copy().refuse_connections) {
    incoming.refuse();
    std::lock_guard lock(impl->mutex);
    ++impl->refused;
    co_return;
  }
  auto established = co_await incoming.established();
  if (!established) co_return;
  net::QuicConnection connection = std::move(*established);
  uint64_t number = 0;
  {
    std::lock_guard lock(impl->mutex);
    number = ++impl->connections;
  }
  (void)impl->spawn(record_close(impl, connection, number));
  co_await converse(impl, connection, number);
  // Dropping the last handle would close the connection; the client or stop() ends it.
  (void)co_await connection.closed();
}

asio::awaitable<void> accept_loop(std::shared_ptr<Impl> impl) {
  for (;;) {
    auto incoming = co_await impl->endpoint->accept();
    if (!incoming) co_return;
    (void)impl->spawn(serve_connection(impl, std::move(*incoming)));
  }
}

asio::awaitable<void> stopped_early(net::OneshotReceiver<bool>& stopped) {
  (void)co_await stopped.receive();
}

// Stops the service after `lifetime`, unless it was stopped before.
asio::awaitable<void> end_after(std::weak_ptr<Impl> weak, Millis lifetime,
                                net::OneshotReceiver<bool> stopped) {
  auto stopped_first = co_await net::with_timeout(stopped_early(stopped), lifetime);
  if (stopped_first) co_return;
  if (auto impl = weak.lock()) impl->stop();
}

}  // namespace

net::TaskHandle RendezvousService::Impl::spawn(asio::awaitable<void> body) {
  ++*live_tasks;
  return net::spawn_task(executor, counted(live_tasks, std::move(body)));
}

velm::expected<std::unique_ptr<RendezvousService>, std::string> RendezvousService::start(
    const asio::any_io_executor& executor, RendezvousServiceOptions options) {
  if (!options.bind.address().is_loopback()) {
    return velm::unexpected(std::string("the test rendezvous service binds loopback only"));
  }
  auto identity = net::generate_identity();
  if (!identity) return velm::unexpected(identity.error().message());
  auto impl = std::make_shared<Impl>(executor, options, std::move(*identity));

  std::optional<net::IdentityKey> other;
  if (options.present_other_key) {
    auto generated = net::generate_identity();
    if (!generated) return velm::unexpected(generated.error().message());
    other.emplace(std::move(*generated));
  }
  auto tls = net::server_tls_config(other ? *other : impl->identity, {"velm-rv/1"},
                                    net::ClientCertMode::disabled());
  if (!tls) return velm::unexpected(tls.error().message());
  auto quic = net::quic_server_config(*tls, net::kRendezvousKeepAlive, net::kRendezvousIdleTimeout);
  if (!quic) return velm::unexpected(quic.error().message());
  auto socket = net::UdpPacketSocket::bind(executor, options.bind);
  if (!socket) return velm::unexpected(fmt::format("bind: {}", socket.error().message()));
  auto endpoint =
      net::QuicEndpoint::open(executor, *socket, net::base_transport_config(), std::move(*quic));
  if (!endpoint) return velm::unexpected(fmt::format("endpoint: {}", endpoint.error().message()));
  auto local = endpoint->local_address();
  if (!local) return velm::unexpected(fmt::format("local address: {}", local.error().message()));
  impl->endpoint = std::move(*endpoint);
  impl->address = *local;

  (void)impl->spawn(accept_loop(impl));
  auto [stop_tx, stop_rx] = net::make_oneshot<bool>(executor);
  impl->stop_signal.emplace(std::move(stop_tx));
  (void)impl->spawn(end_after(impl, options.lifetime, std::move(stop_rx)));
  return std::unique_ptr<RendezvousService>(new RendezvousService(std::move(impl)));
}

RendezvousService::RendezvousService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RendezvousService::~RendezvousService() {
  impl_->stop();
  // Closing ends every task soon; waiting here keeps them from outliving the executor's owner.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (*impl_->live_tasks > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(Millis(1));
  }
}

net::UdpEndpoint RendezvousService::address() const { return impl_->address; }

std::string RendezvousService::server_text() const {
  return fmt::format("127.0.0.1:{}", impl_->address.port());
}

const net::PublicKey& RendezvousService::public_key() const { return impl_->identity.public_key(); }

const net::IdentityKey& RendezvousService::identity() const { return impl_->identity; }

std::optional<proto::RelayAllocation> RendezvousService::relay_allocation(
    const std::string& session_id) {
  return impl_->relay_allocation(session_id, impl_->knobs_copy());
}

void RendezvousService::configure(const std::function<void(RendezvousKnobs&)>& change) {
  std::lock_guard lock(impl_->mutex);
  change(impl_->knobs);
}

bool RendezvousService::push(uint64_t device_id, proto::ServerMessage message) {
  auto device = impl_->online_device(device_id);
  return device && device->push(std::move(message));
}

bool RendezvousService::disconnect(uint64_t device_id, uint64_t code, const std::string& reason) {
  auto device = impl_->online_device(device_id);
  if (!device) return false;
  device->quic.close(code, reason);
  return true;
}

void RendezvousService::stop() { impl_->stop(); }

bool RendezvousService::stopped() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stopped;
}

std::optional<uint64_t> RendezvousService::device_id_of(const net::PublicKey& key) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->registry.find(key);
  if (it == impl_->registry.end()) return std::nullopt;
  return it->second;
}

bool RendezvousService::online(uint64_t device_id) const {
  return impl_->online_device(device_id) != nullptr;
}

std::vector<ReceivedMessage> RendezvousService::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::vector<ClosedConnection> RendezvousService::closed_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

uint64_t RendezvousService::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

uint64_t RendezvousService::connections_refused() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->refused;
}

bool RendezvousService::wait_until(const std::function<bool()>& ready, Millis limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return ready();
    std::this_thread::sleep_for(Millis(2));
  }
  return true;
}

}  // namespace velm::testing
