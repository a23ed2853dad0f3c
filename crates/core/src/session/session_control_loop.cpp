#include "velm/core/session/session_control_loop.hpp"
#include "velm/base/log.hpp"

#include <array>
#include <exception>
#include <random>
#include <utility>
#include <variant>

#include "velm/core/path/local_candidates.hpp"
#include "velm/net/async/select.hpp"
#include "velm/net/async/sleep.hpp"
#include "velm/net/async/task.hpp"
#include "velm/proto/codec.hpp"
#include "velm/proto/in_session.hpp"
#include "velm/proto/session_control.hpp"

namespace velm::core {

namespace {

constexpr ModuleLog<"velm_core::session"> kLog;

using Clock = std::chrono::steady_clock;

// What ended one wait of the loop, one case per source.
struct OutboxItem {
  std::optional<proto::ControlMessage> message;  // none: every sender is gone
};
struct PeerFrame {
  velm::expected<std::optional<proto::ControlMessage>, net::FramedError> read;
};
struct EndRequest {
  std::optional<SessionEndCode> code;  // none: every sender is gone
};
struct ConnectionClosed {
  net::ConnectionError reason;
};
struct Tick {};
using Wake = std::variant<OutboxItem, PeerFrame, EndRequest, ConnectionClosed, Tick>;

constexpr size_t kSourceCount = std::variant_size_v<Wake>;

bool is_too_large(const net::FramedError& error) {
  const auto* framing = error.get_if<net::FramedError::Framing>();
  return framing != nullptr && framing->error.get_if<proto::FrameError::TooLarge>() != nullptr;
}

class ControlLoop {
 public:
  explicit ControlLoop(ControlLoopParts parts)
      : core_(std::move(parts.core)),
        handle_(std::move(parts.handle)),
        connection_(handle_->connection),
        control_(std::move(parts.control)),
        started_(parts.started),
        release_(std::move(parts.release)),
        registry_entry_(std::move(parts.registry_entry)),
        outbox_(std::move(parts.control_outbox)),
        commands_(std::move(parts.commands)),
        stream_events_(std::move(parts.stream_events)),
        timings_(parts.timings),
        rng_(std::random_device{}()) {}

  asio::awaitable<void> run() {
    last_address_ = connection_->remote_address();
    last_report_ = Clock::now();
    next_tick_ = last_report_ + timings_.path_tick;

    std::optional<SessionEndCode> end;
    try {
      while (!end) {
        Wake wake = co_await next_wake();
        end = co_await act_on(wake);
      }
    } catch (const std::exception& error) {
      // Only an abort of the task (or a failure of the runtime itself) gets here; the session
      // still ends in order, without waiting for anything.
      kLog->warn("session control loop failed error={}", error.what());
      end = proto::SessionEndCode::InternalError;
    }
    finish(*end);
  }

 private:
  // The five sources in a cyclic order that starts at a random one: select prefers the first
  // ready branch, so a fixed order would let a busy source starve the others.
  asio::awaitable<Wake> next_wake() {
    std::array<asio::awaitable<Wake>, kSourceCount> sources{
        wait_outbox(), read_peer(), wait_request(), wait_closed(), wait_tick()};
    const size_t first = std::uniform_int_distribution<size_t>(0, kSourceCount - 1)(rng_);
    auto& a = sources[first % kSourceCount];
    auto& b = sources[(first + 1) % kSourceCount];
    auto& c = sources[(first + 2) % kSourceCount];
    auto& d = sources[(first + 3) % kSourceCount];
    auto& e = sources[(first + 4) % kSourceCount];
    auto won =
        co_await net::select(std::move(a), std::move(b), std::move(c), std::move(d), std::move(e));
    Wake wake = std::visit([](Wake& taken) { return std::move(taken); }, won);
    co_return wake;
  }

  // Each source names its result before wrapping it: no temporaries live across a co_await.
  asio::awaitable<Wake> wait_outbox() {
    std::optional<proto::ControlMessage> message = co_await outbox_->receive();
    Wake wake(std::in_place_type<OutboxItem>, OutboxItem{std::move(message)});
    co_return wake;
  }

  asio::awaitable<Wake> read_peer() {
    auto read = co_await control_.reader.read_message<proto::ControlMessage>();
    Wake wake(std::in_place_type<PeerFrame>, PeerFrame{std::move(read)});
    co_return wake;
  }

  asio::awaitable<Wake> wait_request() {
    std::optional<SessionEndCode> code = co_await commands_->receive();
    Wake wake(std::in_place_type<EndRequest>, EndRequest{code});
    co_return wake;
  }

  asio::awaitable<Wake> wait_closed() {
    net::ConnectionError reason = co_await connection_->closed();
    Wake wake(std::in_place_type<ConnectionClosed>, ConnectionClosed{std::move(reason)});
    co_return wake;
  }

  asio::awaitable<Wake> wait_tick() {
    co_await net::sleep_until(next_tick_);
    Wake wake(std::in_place_type<Tick>);
    co_return wake;
  }

  // The end code once the session must end; none to wait again.
  asio::awaitable<std::optional<SessionEndCode>> act_on(Wake& wake) {
    std::optional<SessionEndCode> end;
    if (auto* item = std::get_if<OutboxItem>(&wake)) {
      if (item->message) {
        end = co_await write_queued(*item->message);
      } else {
        end = co_await end_locally(proto::SessionEndCode::LocalDisconnect);
      }
    } else if (auto* frame = std::get_if<PeerFrame>(&wake)) {
      end = on_peer_frame(*frame);
    } else if (auto* request = std::get_if<EndRequest>(&wake)) {
      const SessionEndCode code = request->code.value_or(proto::SessionEndCode::LocalDisconnect);
      end = co_await end_locally(code);
    } else if (auto* closed = std::get_if<ConnectionClosed>(&wake)) {
      end = end_code_from_close(closed->reason);
    } else {
      on_tick();
    }
    co_return end;
  }

  // A peer that stopped reading must not hold up an end request or a close: the write races
  // both, and whichever comes first is acted on at once.
  asio::awaitable<std::optional<SessionEndCode>> write_queued(
      const proto::ControlMessage& message) {
    auto write = control_.writer.write_message(message);
    auto request = wait_request();
    auto closed = wait_closed();
    auto won = co_await net::select(std::move(write), std::move(request), std::move(closed));
    if (won.index() != 0) {
      // Cut short, the write may have left part of a frame on the stream: nothing more may go
      // after it.
      control_cut_ = true;
      Wake wake = won.index() == 1 ? std::move(std::get<1>(won)) : std::move(std::get<2>(won));
      std::optional<SessionEndCode> end = co_await act_on(wake);
      co_return end;
    }
    const auto& written = std::get<0>(won);
    if (written) co_return std::optional<SessionEndCode>();
    if (is_too_large(written.error())) {
      // Nothing was written and the stream is intact: one oversized message from the stream
      // side must not end a healthy session.
      kLog->warn("control message dropped error={}", written.error().message());
      co_return std::optional<SessionEndCode>();
    }
    kLog->debug("control message write failed error={}", written.error().message());
    // As with a failed read: a stream fails because its connection did, for that one's reason.
    co_return std::optional<SessionEndCode>(end_code_from_close(connection_->close_reason()));
  }

  std::optional<SessionEndCode> on_peer_frame(PeerFrame& frame) {
    if (!frame.read) {
      const net::FramedError& error = frame.read.error();
      kLog->debug("control stream read failed error={}", error.message());
      // A broken frame is the peer's fault; a failing stream is the connection's.
      if (error.get_if<net::FramedError::Framing>() != nullptr) {
        return proto::SessionEndCode::InternalError;
      }
      return end_code_from_close(connection_->close_reason());
    }
    if (!*frame.read) return proto::SessionEndCode::RemoteDisconnect;
    proto::ControlMessage& message = **frame.read;
    if (message.has_sessionend()) return proto::received_end_reason(message.sessionend());
    if (kLog->should_log(spdlog::level::trace)) {
      kLog->trace("control message received message={}", proto::to_text(message));
    }
    // Dropped when nobody listens any more.
    stream_events_->send(std::move(message));
    return std::nullopt;
  }

  // Tells the peer why the session ends and gives it a moment to close first, so that its
  // side reads the reason rather than a bare close.
  asio::awaitable<SessionEndCode> end_locally(SessionEndCode code) {
    stop_taking_requests();
    // The close code alone carries the reason when the stream cannot take another frame.
    if (control_cut_) co_return code;
    // A peer that stopped reading must not hold the end up: the write shares the linger.
    const auto deadline = Clock::now() + timings_.end_linger;
    const proto::ControlMessage goodbye =
        proto::make_control_message(proto::make_session_end(code));
    auto wrote = co_await net::with_deadline(write_goodbye(goodbye), deadline);
    if (!wrote || !*wrote) co_return code;
    (void)co_await net::with_deadline(wait_closed_quietly(), deadline);
    co_return code;
  }

  asio::awaitable<bool> write_goodbye(const proto::ControlMessage& goodbye) {
    auto written = co_await control_.writer.write_message(goodbye);
    co_return written.has_value();
  }

  asio::awaitable<void> wait_closed_quietly() {
    net::ConnectionError reason = co_await connection_->closed();
    (void)reason;
  }

  void on_tick() {
    const auto now = Clock::now();
    next_tick_ += timings_.path_tick;
    // After a stall, tick once and go on from now rather than catching up.
    if (next_tick_ <= now) next_tick_ = now + timings_.path_tick;

    const net::UdpEndpoint address = connection_->remote_address();
    if (!EndpointEqual{}(address, last_address_)) {
      last_address_ = address;
      SessionSnapshot snapshot;
      {
        auto info = handle_->info.lock();
        // The controller keeps talking to its alias; its path is set by the upgrade instead.
        if (info->role == proto::PeerRole::Controlled) info->path = address_scope(address);
        snapshot = *info;
      }
      kLog->debug("session peer address changed path={}",
                  proto::PathKind::Value_Name(snapshot.path));
      send_session_report(*core_, snapshot, SessionReportKind::PathChanged, std::nullopt,
                          proto::SessionEndCode::Unspecified);
    }

    if (now - last_report_ >= timings_.report_interval) {
      last_report_ = now;
      send_session_report(*core_, snapshot_session(*handle_), SessionReportKind::Periodic,
                          session_statistics(*connection_, started_),
                          proto::SessionEndCode::Unspecified);
    }
  }

  // From now on queue_control_message answers false and end requests are dropped.
  void stop_taking_requests() {
    outbox_.reset();
    commands_.reset();
  }

  // The end, in an order others rely on: the registry entry goes first; SessionEnded and the
  // end code then appear as one step, so whoever sees either finds the other and the entry gone.
  void finish(SessionEndCode code) {
    stop_taking_requests();
    connection_->close(close_code_for_end(code), "");
    const SessionSnapshot snapshot = snapshot_session(*handle_);
    (void)registry_entry_.take();
    if (release_.path_checks) {
      release_.path_checks.reset();
    } else if (core_->router) {
      core_->router->unregister_path_checks(snapshot.session_id);
    }
    if (release_.peer_alias) {
      spawn_unmap_after_delay(core_->executor, core_->socket, *release_.peer_alias,
                              timings_.alias_release);
    }
    send_session_report(*core_, snapshot, SessionReportKind::Ended,
                        session_statistics(*connection_, started_), code);
    kLog->info("session ended reason={} role={}", proto::SessionEndCode::Value_Name(code),
               proto::PeerRole::Value_Name(snapshot.role));
    // The event is queued under the end watch's lock: a consumer that takes it and asks
    // session_has_ended waits out the store instead of seeing a running session. Its wake-up
    // comes after the lock, because it may resume the consumer in place on this thread.
    net::DeferredWake wake;
    handle_->end_watch.send_if_modified([&](std::optional<SessionEndCode>& stored) {
      stored = code;
      wake = queue_event(*core_, EngineEvent{EngineEvent::SessionEnded{snapshot.session_id, code}});
      return true;
    });
    wake.release();
    // The consumer of stream_events sees the end of its channel only now.
    stream_events_.reset();
  }

  std::shared_ptr<CoreShared> core_;
  std::shared_ptr<SessionHandle> handle_;
  SharedSessionConnection connection_;
  ControlStream control_;
  Clock::time_point started_;
  SessionRelease release_;
  SessionRegistryEntry registry_entry_;
  std::optional<net::UnboundedReceiver<proto::ControlMessage>> outbox_;
  std::optional<net::UnboundedReceiver<SessionEndCode>> commands_;
  std::optional<net::UnboundedSender<proto::ControlMessage>> stream_events_;
  SessionTimings timings_;
  std::minstd_rand rng_;

  bool control_cut_ = false;  // a write was abandoned halfway
  net::UdpEndpoint last_address_;
  Clock::time_point last_report_;
  Clock::time_point next_tick_;
};

}  // namespace

uint64_t close_code_for_end(SessionEndCode code) {
  if (code == proto::SessionEndCode::AuthFailed) return 1;
  if (code == proto::SessionEndCode::TerminatedByOperator) return 2;
  if (code == proto::SessionEndCode::Timeout) return 4;
  if (code == proto::SessionEndCode::ProtocolMismatch) return 6;
  return 0;
}

SessionEndCode end_code_from_close(const std::optional<net::ConnectionError>& reason) {
  if (!reason) return proto::SessionEndCode::NetworkLost;
  using Kind = net::ConnectionError::Kind;
  switch (reason->kind()) {
    case Kind::LocallyClosed:
      return proto::SessionEndCode::LocalDisconnect;
    case Kind::ApplicationClosed: {
      static constexpr std::array<SessionEndCode, 6> kByCode{
          proto::SessionEndCode::AuthFailed,           proto::SessionEndCode::TerminatedByOperator,
          proto::SessionEndCode::InternalError,        proto::SessionEndCode::Timeout,
          proto::SessionEndCode::TerminatedByOperator, proto::SessionEndCode::ProtocolMismatch};
      const uint64_t code = reason->code();
      if (code >= 1 && code <= kByCode.size()) return kByCode[code - 1];
      return proto::SessionEndCode::RemoteDisconnect;
    }
    case Kind::TransportClosed:
    case Kind::TransportError:
    case Kind::TimedOut:
    case Kind::Reset:
    case Kind::VersionMismatch:
      return proto::SessionEndCode::NetworkLost;
  }
  return proto::SessionEndCode::NetworkLost;
}

asio::awaitable<void> unmap_after_delay(std::shared_ptr<DemuxSocket> socket, UdpEndpoint alias,
                                        std::chrono::milliseconds delay) {
  co_await net::sleep_for(delay);
  if (socket) socket->unmap_peer_address(alias);
}

void spawn_unmap_after_delay(const asio::any_io_executor& executor,
                             std::shared_ptr<DemuxSocket> socket, UdpEndpoint alias,
                             std::chrono::milliseconds delay) {
  if (!socket) return;
  net::spawn_task(executor, unmap_after_delay(std::move(socket), alias, delay));
}

asio::awaitable<void> run_control_loop(ControlLoopParts parts) {
  ControlLoop loop(std::move(parts));
  co_await loop.run();
}

}  // namespace velm::core
