#include "velm/core/rendezvous/rendezvous_client.hpp"
#include "velm/base/log.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "velm/core/rendezvous/device_id_file.hpp"
#include "velm/net/async/oneshot.hpp"
#include "velm/net/async/select.hpp"
#include "velm/net/async/sleep.hpp"
#include "velm/net/async/task.hpp"
#include "velm/net/framing/framing.hpp"
#include "velm/net/quic/quic_config.hpp"
#include "velm/net/tls/tls_config.hpp"
#include "velm/proto/codec.hpp"
#include "velm/proto/device_id.hpp"
#include "velm/proto/rendezvous_messages.hpp"
#include "velm/proto/version.hpp"

namespace velm::core {
namespace {

using Clock = std::chrono::steady_clock;
using AttemptResult = velm::expected<AttemptOutcome, AttemptError>;
using StopWatch = net::WatchReceiver<bool>;

constexpr ModuleLog<"velm_core::rendezvous"> kLog;

AttemptResult fail(std::string context, std::string cause = {}) {
  return velm::unexpected(AttemptError{std::move(context), std::move(cause)});
}

void publish(const RendezvousShared& shared, const RendezvousStatus& status) {
  if (shared.publish_status) shared.publish_status(status);
}

net::ByteView bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ---- resolution -------------------------------------------------------------------------------

struct Resolved {
  std::error_code error;
  std::vector<asio::ip::udp::endpoint> endpoints;
};

// The first IPv4 address of the server text. The lookup reports through a one-shot, so a
// time-out or a stop abandons it at once.
asio::awaitable<velm::expected<UdpEndpoint, AttemptError>> resolve_server(
    const std::string& server, const ServerLookup& lookup, Millis limit, StopWatch& stop) {
  const std::string context = fmt::format("resolving {}", server);
  const size_t colon = server.rfind(':');
  if (colon == std::string::npos) {
    co_return velm::unexpected(AttemptError{context, "no port in the server text"});
  }
  std::string host = server.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port = server.substr(colon + 1);

  const auto executor = co_await asio::this_coro::executor;
  auto [tx, rx] = net::make_oneshot<Resolved>(executor);
  auto sender = std::make_shared<net::OneshotSender<Resolved>>(std::move(tx));
  lookup(executor, host, port, [sender](std::error_code ec, std::vector<UdpEndpoint> found) {
    sender->send(Resolved{ec, std::move(found)});
  });
  auto outcome = co_await net::select(rx.receive(), net::sleep_for(limit), stop.changed());
  if (outcome.index() != 0) {
    co_return velm::unexpected(
        AttemptError{context, outcome.index() == 1 ? "timed out" : "stopped"});
  }
  const std::optional<Resolved>& got = std::get<0>(outcome);
  if (!got) co_return velm::unexpected(AttemptError{context, "resolver gone"});
  if (got->error) co_return velm::unexpected(AttemptError{context, got->error.message()});
  for (const auto& endpoint : got->endpoints) {
    if (endpoint.address().is_v4()) co_return endpoint;
  }
  co_return velm::unexpected(AttemptError{fmt::format("{} has no IPv4 address", server)});
}

// ---- one attempt ------------------------------------------------------------------------------
//
// Everything that an attempt waits for arrives as an Event on one channel of the attempt, fed
// by small tasks that each wait for one thing and are never cancelled: the stream reader, the
// watcher of the connection, the watcher of the stop flag, timers, and the outbox pump. The
// attempt takes the events in arrival order, so none of them can starve the others, and no
// wait on a long-lived channel is ever abandoned halfway.

// One read of the rendezvous stream: a message, the end of the stream (nullopt) or an error.
using Inbound = velm::expected<std::optional<proto::ServerMessage>, net::FramedError>;

struct Event {
  enum class Kind {
    OutboxReady,  // a message waits in the outbox buffer
    Server,       // a read of the stream
    Closed,       // the QUIC connection has closed
    Stop,         // the stop flag changed
    Timeout,      // the timer `timer` ran out
  };
  Kind kind = Kind::Closed;
  std::optional<Inbound> inbound;
  uint64_t timer = 0;
};

using EventSender = net::UnboundedSender<Event>;
using EventReceiver = net::UnboundedReceiver<Event>;

// The core's queued messages, taken off the outbox by the pump as they come. While an attempt
// connects they are held, while it serves they are announced to it, otherwise discarded.
class OutboxBuffer {
 public:
  enum class Phase { Hold, Serve, Discard };

  // Called by the pump for each message.
  void add(proto::ClientMessage message) {
    std::lock_guard lock(mutex_);
    switch (phase_) {
      case Phase::Discard:
        return;
      case Phase::Hold:
        pending_.push_back(std::move(message));
        return;
      case Phase::Serve:
        pending_.push_back(std::move(message));
        if (sink_) sink_->send(Event{Event::Kind::OutboxReady, std::nullopt, 0});
        return;
    }
  }
  // Holds what comes from now on (the start of an attempt).
  void hold() {
    std::lock_guard lock(mutex_);
    phase_ = Phase::Hold;
  }
  // Announces what is held and everything that comes later to `sink`.
  void serve(EventSender sink) {
    std::lock_guard lock(mutex_);
    phase_ = Phase::Serve;
    for (size_t i = 0; i < pending_.size(); ++i) {
      sink.send(Event{Event::Kind::OutboxReady, std::nullopt, 0});
    }
    sink_ = std::move(sink);
  }
  // Drops what is held and everything that comes until the next hold().
  void discard() {
    std::lock_guard lock(mutex_);
    phase_ = Phase::Discard;
    pending_.clear();
    sink_.reset();
  }
  std::optional<proto::ClientMessage> take() {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return std::nullopt;
    proto::ClientMessage message = std::move(pending_.front());
    pending_.pop_front();
    return message;
  }
  std::vector<proto::ClientMessage> take_all() {
    std::lock_guard lock(mutex_);
    std::vector<proto::ClientMessage> all(std::make_move_iterator(pending_.begin()),
                                          std::make_move_iterator(pending_.end()));
    pending_.clear();
    return all;
  }

 private:
  std::mutex mutex_;
  Phase phase_ = Phase::Hold;                 // guarded by mutex_
  std::deque<proto::ClientMessage> pending_;  // guarded by mutex_
  std::optional<EventSender> sink_;           // guarded by mutex_
};

// Moves the outbox into the buffer for as long as the core can queue; ends once every sender
// of the outbox is gone. Runs on a strand of its own: a message it has taken is in the buffer
// by the end of the same step on that strand.
asio::awaitable<void> pump_outbox(std::shared_ptr<Outbox> outbox,
                                  std::shared_ptr<OutboxBuffer> buffer) {
  for (;;) {
    auto message = co_await outbox->receive();
    if (!message) co_return;
    buffer->add(std::move(*message));
  }
}

// Run on the pump's strand: everything queued so far, whether the pump took it already or
// not, ends up in the buffer.
asio::awaitable<void> settle_outbox(std::shared_ptr<Outbox> outbox,
                                    std::shared_ptr<OutboxBuffer> buffer) {
  while (auto message = outbox->try_receive()) buffer->add(std::move(*message));
  co_return;
}

// The pump and the strand it runs on.
struct OutboxPump {
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<OutboxBuffer> buffer;
};

// Reads the rendezvous stream to its end and hands each result on.
asio::awaitable<void> read_server_messages(std::unique_ptr<net::FramedReader> reader,
                                           EventSender events) {
  for (;;) {
    Inbound read = co_await reader->read_message<proto::ServerMessage>();
    const bool last = !read || !*read;
    events.send(Event{Event::Kind::Server, std::move(read), 0});
    if (last) co_return;
  }
}

asio::awaitable<void> watch_closed(net::QuicConnection connection, EventSender events) {
  (void)co_await connection.closed();
  events.send(Event{Event::Kind::Closed, std::nullopt, 0});
}

asio::awaitable<void> run_timer(Millis limit, uint64_t id, EventSender events) {
  co_await net::sleep_for(limit);
  events.send(Event{Event::Kind::Timeout, std::nullopt, id});
}

// Closes the attempt's connection with "shutdown" as soon as the stop flag changes, so that a
// shutdown also ends a connection that is still being set up.
class StopControl {
 public:
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (connection_) connection_->close(0, "shutdown");
  }
  void attach(const net::QuicConnection& connection) {
    std::lock_guard lock(mutex_);
    connection_ = connection;
    if (stopped_) connection.close(0, "shutdown");
  }
  void detach() {
    std::lock_guard lock(mutex_);
    connection_.reset();
  }
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<net::QuicConnection> connection_;  // guarded by mutex_
  bool stopped_ = false;                           // guarded by mutex_
};

asio::awaitable<bool> stop_flag_changed(StopWatch& stop) { co_return co_await stop.changed(); }

asio::awaitable<void> attempt_ended(net::OneshotReceiver<bool>& ended) {
  (void)co_await ended.receive();
}

// Lives as long as its attempt: the attempt's end (its one-shot sender dropped) ends it. Both
// waits belong to this task alone, so abandoning the loser costs nothing.
asio::awaitable<void> watch_stop(StopWatch stop, net::OneshotReceiver<bool> ended,
                                 std::shared_ptr<StopControl> control, EventSender events) {
  auto first = co_await net::select(stop_flag_changed(stop), attempt_ended(ended));
  if (first.index() != 0) co_return;
  control->stop();
  events.send(Event{Event::Kind::Stop, std::nullopt, 0});
}

// What an attempt holds; dropped (the connection closed) when the attempt ends.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& executor)
      : Attempt(net::make_unbounded_channel<Event>(executor)) {}

  std::shared_ptr<StopControl> stop_control = std::make_shared<StopControl>();
  std::optional<net::QuicConnection> connection;
  std::optional<net::FramedWriter> writer;
  EventSender events_tx;
  EventReceiver events;
  uint64_t timers = 0;

 private:
  explicit Attempt(std::pair<EventSender, EventReceiver> channel)
      : events_tx(std::move(channel.first)), events(std::move(channel.second)) {}
};

// Starts a timer whose Timeout event carries the returned number.
asio::awaitable<uint64_t> start_timer(Attempt& attempt, Millis limit) {
  const uint64_t id = ++attempt.timers;
  (void)net::spawn_task(co_await asio::this_coro::executor,
                        run_timer(limit, id, attempt.events_tx));
  co_return id;
}

asio::awaitable<Event> next_event(Attempt& attempt) {
  auto event = co_await attempt.events.receive();
  // The attempt holds a sender itself, so the channel never ends while it waits.
  co_return event ? std::move(*event) : Event{};
}

asio::awaitable<velm::expected<proto::ServerMessage, AttemptError>> await_server_answer(
    Attempt& attempt, Millis limit) {
  const uint64_t timer = co_await start_timer(attempt, limit);
  for (;;) {
    Event event = co_await next_event(attempt);
    switch (event.kind) {
      case Event::Kind::Server: {
        Inbound& read = *event.inbound;
        if (!read) co_return velm::unexpected(AttemptError{read.error().message()});
        if (!*read || (*read)->kind_case() == proto::ServerMessage::KIND_NOT_SET) {
          co_return velm::unexpected(AttemptError{"the rendezvous service closed the stream"});
        }
        co_return std::move(**read);
      }
      case Event::Kind::Timeout:
        if (event.timer == timer) {
          co_return velm::unexpected(AttemptError{"the rendezvous service did not answer"});
        }
        break;
      case Event::Kind::Closed:
        co_return velm::unexpected(AttemptError{
            attempt.connection->close_reason()
                .value_or(net::ConnectionError(net::ConnectionError::Kind::LocallyClosed))
                .message()});
      case Event::Kind::OutboxReady:
      case Event::Kind::Stop:
        // Held messages stay in the buffer; a stop has closed the connection already.
        break;
    }
  }
}

AttemptOutcome handle_register_rejected(const RendezvousShared& shared,
                                        const proto::RegisterRejected& rejected) {
  const RejectionPlan plan =
      plan_register_rejected(rejected.reason(), rejected.retry_after_ms(), shared.timings);
  kLog->warn("registration refused reason={}",
             proto::RegisterRejectReason::Value_Name(plan.reason));
  // A failure to forget the ID is harmless: the service refuses it again.
  if (plan.forget_device_id) (void)save_device_id(shared.config.data_dir, 0);
  return plan.outcome;
}

asio::awaitable<velm::expected<void, AttemptError>> write(net::FramedWriter& writer,
                                                          proto::ClientMessage message) {
  auto written = co_await writer.write_message(message);
  if (!written) co_return velm::unexpected(AttemptError{written.error().message()});
  co_return velm::expected<void, AttemptError>();
}

// Connection, greeting and registration. On success the attempt holds the registered
// connection and the value is nullopt; otherwise the attempt's end.
asio::awaitable<velm::expected<std::optional<AttemptOutcome>, AttemptError>> connect_and_register(
    RendezvousShared& shared, Attempt& attempt, StopWatch& stop) {
  using Result = velm::expected<std::optional<AttemptOutcome>, AttemptError>;
  const RendezvousTimings& timings = shared.timings;
  const RendezvousConfig& config = shared.config;

  auto server = co_await resolve_server(config.server, shared.lookup, timings.resolve_time, stop);
  if (!server) co_return velm::unexpected(std::move(server.error()));

  auto tls = net::client_tls_config(net::PeerKeyPolicy::pinned(config.server_key), nullptr,
                                    {std::string(kRendezvousAlpn)});
  if (!tls) co_return velm::unexpected(AttemptError{tls.error().message()});
  auto quic = net::quic_client_config(*tls, timings.keep_alive, timings.idle_timeout);
  if (!quic) co_return velm::unexpected(AttemptError{quic.error().message()});

  auto connecting = shared.endpoint.connect(*quic, *server, strip_port(config.server));
  if (!connecting) co_return velm::unexpected(AttemptError{connecting.error().message()});
  auto handshake = co_await net::with_timeout(connecting->established(), timings.handshake_time);
  if (!handshake) co_return velm::unexpected(AttemptError{"rendezvous handshake timed out"});
  auto& established = *handshake;
  if (!established) co_return velm::unexpected(AttemptError{established.error().message()});
  attempt.connection = std::move(*established);
  attempt.stop_control->attach(*attempt.connection);
  const net::QuicConnection& connection = *attempt.connection;

  auto stream = co_await connection.open_bi();
  if (!stream) co_return velm::unexpected(AttemptError{stream.error().message()});
  attempt.writer.emplace(std::move(stream->send), proto::kRendezvousMaxFrameLen);
  // The reader ends by itself once the stream ends or the connection closes, which the end
  // of the attempt sees to; so does the watcher of the connection.
  const auto executor = co_await asio::this_coro::executor;
  (void)net::spawn_task(
      executor, read_server_messages(std::make_unique<net::FramedReader>(
                                         std::move(stream->recv), proto::kRendezvousMaxFrameLen),
                                     attempt.events_tx));
  (void)net::spawn_task(executor, watch_closed(connection, attempt.events_tx));

  // Greeting.
  proto::ClientHello hello;
  hello.mutable_protocol_version()->set_major(1);
  hello.mutable_protocol_version()->set_minor(0);
  hello.mutable_protocol_version()->set_patch(0);
  const net::PublicKey& own_key = shared.identity->public_key();
  hello.mutable_public_key()->set_ed25519(std::string(own_key.begin(), own_key.end()));
  if (auto w = co_await write(*attempt.writer, proto::make_client_message(std::move(hello))); !w) {
    co_return velm::unexpected(std::move(w.error()));
  }
  auto answer = co_await await_server_answer(attempt, timings.answer_time);
  if (!answer) co_return velm::unexpected(std::move(answer.error()));
  if (answer->has_registerrejected()) {
    co_return Result(handle_register_rejected(shared, answer->registerrejected()));
  }
  if (!answer->has_hello()) {
    co_return velm::unexpected(
        AttemptError{fmt::format("expected ServerHello, got {}", proto::to_text(*answer))});
  }
  const proto::ServerHello server_hello = answer->hello();

  // Version gate.
  if (server_hello.has_minimum_app_version()) {
    const proto::Version own_version =
        config.device_info.has_app_version() ? config.device_info.app_version() : proto::Version();
    if (!proto::version_at_least(own_version, server_hello.minimum_app_version())) {
      co_return Result(AttemptOutcome::update_required());
    }
  }

  // Registration, bound to this connection by the exporter value.
  const uint64_t stored_id = load_device_id(config.data_dir);
  auto exporter = co_await connection.export_tls_binding(net::kRegistrationExporterLabel);
  if (!exporter) co_return velm::unexpected(AttemptError{"TLS exporter unavailable"});
  const net::Signature signature = net::sign_registration(
      *shared.identity, bytes_of(server_hello.challenge()), *exporter, stored_id);
  auto local = shared.socket->demux_local_addr();
  if (!local) co_return velm::unexpected(AttemptError{local.error().message()});
  std::vector<proto::Candidate> candidates;
  if (!config.relay_only && shared.gather_candidates) {
    candidates = shared.gather_candidates(local->port());
  }
  proto::Register reg =
      proto::make_register(stored_id, config.device_info, candidates, config.relay_only,
                           config.accept_incoming, std::string(signature.begin(), signature.end()));
  if (auto w = co_await write(*attempt.writer, proto::make_client_message(std::move(reg))); !w) {
    co_return velm::unexpected(std::move(w.error()));
  }
  answer = co_await await_server_answer(attempt, timings.answer_time);
  if (!answer) co_return velm::unexpected(std::move(answer.error()));
  if (answer->has_registerrejected()) {
    co_return Result(handle_register_rejected(shared, answer->registerrejected()));
  }
  if (!answer->has_registeraccepted()) {
    co_return velm::unexpected(AttemptError{
        fmt::format("expected a registration answer, got {}", proto::to_text(*answer))});
  }
  const proto::RegisterAccepted& accepted = answer->registeraccepted();
  const uint64_t device_id = accepted.device_id();

  if (device_id != stored_id) {
    if (auto saved = save_device_id(config.data_dir, device_id); !saved) {
      co_return velm::unexpected(AttemptError{"saving the device ID", saved.error().message()});
    }
  }
  Registration registration;
  registration.device_id = device_id;
  registration.relays.assign(accepted.relays().relays().begin(), accepted.relays().relays().end());
  shared.registration->send(std::move(registration));
  // An ID that fails the check is kept registered, but not shown.
  if (proto::check_device_id(device_id)) publish(shared, RendezvousStatus::online(device_id));
  kLog->info("registered with the rendezvous service device_id={}", device_id);

  NatContext nat{shared.socket, shared.router, shared.nat_slot, shared.interface_addresses,
                 shared.nat_timings};
  start_nat_classification(co_await asio::this_coro::executor, std::move(nat), *server, accepted);
  co_return Result(std::nullopt);
}

// ---- serving ----------------------------------------------------------------------------------

// After the operator blocked the device: writes what the core had queued by then (its answer
// to the command among it), ends the send direction and waits, within `budget`, for the
// service to end its side, which it does only after reading everything written: closing
// earlier would discard what is still unacknowledged.
asio::awaitable<void> flush_after_block(OutboxPump& pump, Attempt& attempt, Millis budget) {
  const uint64_t timer = co_await start_timer(attempt, budget);
  co_await asio::co_spawn(pump.strand, settle_outbox(pump.outbox, pump.buffer),
                          asio::use_awaitable);
  for (const auto& message : pump.buffer->take_all()) {
    auto written = co_await attempt.writer->write_message(message);
    if (!written) co_return;
  }
  if (!attempt.writer->finish()) co_return;
  for (;;) {
    Event event = co_await next_event(attempt);
    switch (event.kind) {
      case Event::Kind::Server:
        if (!*event.inbound || !**event.inbound) co_return;
        break;
      case Event::Kind::Timeout:
        if (event.timer == timer) co_return;
        break;
      case Event::Kind::Closed:
      case Event::Kind::Stop:
        co_return;
      case Event::Kind::OutboxReady:
        break;
    }
  }
}

asio::awaitable<AttemptResult> serve(RendezvousShared& shared, Attempt& attempt, OutboxPump& pump) {
  OutboxBuffer& buffer = *pump.buffer;
  net::FramedWriter& writer = *attempt.writer;
  const net::QuicConnection& connection = *attempt.connection;
  buffer.serve(attempt.events_tx);
  for (;;) {
    Event event = co_await next_event(attempt);
    switch (event.kind) {
      case Event::Kind::OutboxReady: {
        auto message = buffer.take();
        if (!message) break;
        auto written = co_await writer.write_message(*message);
        if (!written) {
          if (attempt.stop_control->stopped()) co_return AttemptOutcome::stop();
          co_return fail(written.error().message());
        }
        break;
      }
      case Event::Kind::Server: {
        Inbound& read = *event.inbound;
        if (!read) {
          if (attempt.stop_control->stopped()) co_return AttemptOutcome::stop();
          // A read that failed because the connection went away is its closing.
          if (connection.close_reason()) co_return AttemptOutcome::backoff();
          co_return fail(read.error().message());
        }
        if (!*read) co_return AttemptOutcome::backoff();
        const proto::ServerMessage& message = **read;
        if (message.kind_case() == proto::ServerMessage::KIND_NOT_SET) break;
        const ServerMessageVerdict verdict = shared.handle_server_message
                                                 ? shared.handle_server_message(message)
                                                 : ServerMessageVerdict::Continue;
        switch (verdict) {
          case ServerMessageVerdict::Continue:
            break;
          case ServerMessageVerdict::Blocked:
            co_await flush_after_block(pump, attempt, shared.timings.blocked_flush);
            co_return AttemptOutcome::blocked();
        }
        break;
      }
      case Event::Kind::Closed:
        if (attempt.stop_control->stopped()) co_return AttemptOutcome::stop();
        co_return AttemptOutcome::backoff();
      case Event::Kind::Stop:
        (void)writer.finish();
        connection.close(0, "shutdown");
        co_return AttemptOutcome::stop();
      case Event::Kind::Timeout:
        break;
    }
  }
}

// ---- the task ---------------------------------------------------------------------------------

asio::awaitable<AttemptResult> run_attempt(RendezvousShared& shared, Attempt& attempt,
                                           OutboxPump& pump, StopWatch& stop) {
  auto registered = co_await connect_and_register(shared, attempt, stop);
  if (!registered) co_return velm::unexpected(std::move(registered.error()));
  if (*registered) co_return **registered;
  co_return co_await serve(shared, attempt, pump);
}

// Waits on a copy of the flag's receiver made for this wait, which has a wake-up of its own.
asio::awaitable<bool> stop_during_wait(StopWatch stop) {
  (void)co_await stop.changed();
  co_return false;
}

// Waits out `delay` (the outbox buffer discards meanwhile). False when the task must end.
asio::awaitable<bool> wait_before_retry(Millis delay, StopWatch& stop) {
  if (stop.has_changed() || stop.is_closed()) co_return false;
  const auto stopped = co_await net::with_timeout(stop_during_wait(stop), delay);
  co_return !stopped.has_value();
}

// Clears the registration on every way out of the task, an abort included.
struct RegistrationClearer {
  std::shared_ptr<RegistrationWatch> watch;
  ~RegistrationClearer() { watch->send(std::nullopt); }
};

}  // namespace

void system_server_lookup(const asio::any_io_executor& executor, const std::string& host,
                          const std::string& port, LookupDone done) {
  auto resolver = std::make_shared<asio::ip::udp::resolver>(executor);
  resolver->async_resolve(
      host, port,
      [resolver, done = std::move(done)](const std::error_code& ec,
                                         const asio::ip::udp::resolver::results_type& found) {
        std::vector<UdpEndpoint> endpoints;
        for (const auto& entry : found) endpoints.push_back(entry.endpoint());
        done(ec, std::move(endpoints));
      });
}

asio::awaitable<void> run_rendezvous_client(std::shared_ptr<RendezvousShared> shared,
                                            Outbox outbox) {
  const auto executor = co_await asio::this_coro::executor;
  StopWatch stop = shared->stop_flag;
  RegistrationClearer clearer{shared->registration};
  OutboxPump pump{asio::make_strand(executor), std::make_shared<Outbox>(std::move(outbox)),
                  std::make_shared<OutboxBuffer>()};
  const std::shared_ptr<OutboxBuffer>& buffer = pump.buffer;
  // The pump outlives the task only until the core drops the outbox's sending end.
  asio::co_spawn(pump.strand, pump_outbox(pump.outbox, pump.buffer), asio::detached);
  Backoff backoff{shared->timings.initial_backoff};
  for (;;) {
    if (stop.borrow() || stop.is_closed()) break;
    publish(*shared, RendezvousStatus::connecting());
    const Clock::time_point started = Clock::now();

    // A change of the flag from here on ends the attempt.
    StopWatch attempt_stop = stop;
    (void)attempt_stop.borrow_and_update();
    buffer->hold();
    AttemptResult result = AttemptOutcome::backoff();
    {
      Attempt attempt(executor);
      auto [ended_tx, ended_rx] = net::make_oneshot<bool>(executor);
      (void)net::spawn_task(executor, watch_stop(attempt_stop, std::move(ended_rx),
                                                 attempt.stop_control, attempt.events_tx));
      result = co_await run_attempt(*shared, attempt, pump, attempt_stop);
      buffer->discard();
      attempt.stop_control->detach();
      { auto ended = std::move(ended_tx); }  // ends the stop watcher
      attempt.writer.reset();
      if (attempt.connection) attempt.connection->close(0, "");
    }
    shared->registration->send(std::nullopt);
    // A stop that ended the attempt (in resolution, say) ends the task without a last status.
    if (stop.borrow() || stop.is_closed()) break;

    if (!result) kLog->warn("rendezvous connection failed error={}", result.error().context);
    const AttemptOutcome outcome = result ? *result : AttemptOutcome::backoff();
    const auto lived = std::chrono::duration_cast<Millis>(Clock::now() - started);
    const WaitPlan plan = plan_wait(outcome, lived, backoff, shared->timings, shared->random);
    if (plan.end_task) break;
    if (plan.status) publish(*shared, *plan.status);
    if (plan.end_sessions && shared->end_all_sessions) {
      (void)shared->end_all_sessions(proto::SessionEndCode::TerminatedByOperator);
    }
    const bool go_on = co_await wait_before_retry(plan.delay, stop);
    if (!go_on) break;
  }
  buffer->discard();
}

}  // namespace velm::core
