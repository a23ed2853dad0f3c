#include "velm/core/session/path_choice.hpp"
#include "velm/base/log.hpp"

#include <array>
#include <random>
#include <utility>
#include <variant>

#include "velm/core/path/local_candidates.hpp"
#include "velm/net/async/select.hpp"
#include "velm/net/async/sleep.hpp"
#include "velm/proto/rendezvous_messages.hpp"

namespace velm::core {

namespace {

using Clock = std::chrono::steady_clock;

constexpr ModuleLog<"velm_core::session"> kLog;

// The first of the four sources to look at on one turn, uniformly.
std::size_t random_first_source() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, 3)(generator);
}

// A wait that only cancellation ends: the place of a disabled source in the select.
asio::awaitable<void> never() { co_await net::sleep_until(Clock::time_point::max()); }

template <class T>
asio::awaitable<T> never_then() {
  co_await never();
  co_return T{};
}

// The state of one choose_path run.
struct Choice {
  std::optional<UdpEndpoint> relay;  // the bound relay, once known
  bool relay_done = false;           // the relay outcome will not change any more
  bool direct_over = false;          // no further direct answer is awaited

  bool relay_enabled() const { return !relay_done && !relay; }

  // A change of the relay outcome was seen (`current` is its value now).
  void take_relay(const RelayOutcome& current) {
    if (auto bound = current.bound_relay()) {
      relay = *bound;
    } else if (current.is_unavailable()) {
      relay_done = true;
    }
  }

  std::optional<PathRoute> relay_route() const {
    if (!relay) return std::nullopt;
    return PathRoute(PathRoute::Relay{*relay});
  }
};

enum class Source { Events, Relay, Grace, Deadline };
constexpr std::array<Source, 4> kSources{Source::Events, Source::Relay, Source::Grace,
                                         Source::Deadline};

// What one turn ended with: the result, or nothing and another turn.
using TurnResult = std::optional<std::optional<PathRoute>>;

}  // namespace

asio::awaitable<std::optional<PathRoute>> choose_path(PathAttempt& attempt,
                                                      std::chrono::milliseconds limit,
                                                      std::chrono::milliseconds relay_grace) {
  const Clock::time_point deadline = net::deadline_after(Clock::now(), limit);
  net::WatchReceiver<RelayOutcome>& outcome = attempt.relay_outcome();
  Choice choice;

  for (;;) {
    if (choice.relay_done && choice.direct_over) co_return choice.relay_route();
    // A fresh grace period on every turn while the relay is known.
    const std::optional<Clock::time_point> grace_end =
        choice.relay ? std::optional(net::deadline_after(Clock::now(), relay_grace)) : std::nullopt;

    // Sources that are ready already, looked at from a random one on.
    TurnResult result;
    bool handled = false;
    const std::size_t first = random_first_source();
    for (std::size_t i = 0; i < kSources.size() && !handled; ++i) {
      switch (kSources[(first + i) % kSources.size()]) {
        case Source::Events:
          if (choice.direct_over) break;
          if (auto event = attempt.try_next_event()) {
            result.emplace(PathRoute(PathRoute::Direct{event->from}));
            handled = true;
          } else if (!attempt.holds_path_checks()) {
            choice.direct_over = true;
            handled = true;
          }
          break;
        case Source::Relay:
          if (!choice.relay_enabled()) break;
          if (outcome.has_changed()) {
            choice.take_relay(outcome.borrow_and_update());
            handled = true;
          } else if (outcome.is_closed()) {
            choice.relay_done = true;
            handled = true;
          }
          break;
        case Source::Grace:
          if (grace_end && Clock::now() >= *grace_end) {
            result.emplace(choice.relay_route());
            handled = true;
          }
          break;
        case Source::Deadline:
          if (Clock::now() >= deadline) {
            result.emplace(choice.relay_route());
            handled = true;
          }
          break;
      }
    }

    if (!handled) {
      // Nothing ready: wait for the first source to become so. A disabled source waits forever.
      auto events = [&]() -> asio::awaitable<std::optional<PathEvent>> {
        if (choice.direct_over) co_return co_await never_then<std::optional<PathEvent>>();
        co_return co_await attempt.next_event();
      };
      auto relay = [&]() -> asio::awaitable<bool> {
        if (!choice.relay_enabled()) co_return co_await never_then<bool>();
        co_return co_await outcome.changed();
      };
      auto grace = [&]() -> asio::awaitable<void> {
        if (!grace_end) co_await never();
        co_await net::sleep_until(*grace_end);
      };
      // Named first: no temporaries live across the co_await (GCC 12).
      auto events_ready = events();
      auto relay_changed = relay();
      auto grace_over = grace();
      auto deadline_passed = net::sleep_until(deadline);
      auto got = co_await net::select(std::move(events_ready), std::move(relay_changed),
                                      std::move(grace_over), std::move(deadline_passed));
      switch (got.index()) {
        case 0:
          if (const auto& event = std::get<0>(got)) {
            result.emplace(PathRoute(PathRoute::Direct{event->from}));
          } else {
            choice.direct_over = true;
          }
          break;
        case 1:
          // changed() marked the value seen; the current one is at least as new.
          if (std::get<1>(got)) {
            choice.take_relay(outcome.borrow());
          } else {
            choice.relay_done = true;
          }
          break;
        case 2:
        case 3:
          result.emplace(choice.relay_route());
          break;
      }
    }

    if (result) co_return std::move(*result);
    if (Clock::now() >= deadline) choice.direct_over = true;
  }
}

OutgoingConnectError finish_path_attempt(net::WatchSender<bool>& stop, const SessionId& session_id,
                                         PeerAliasMapping alias, CoreShared& core,
                                         OutgoingConnectError error) {
  stop.send(true);
  if (core.router) core.router->unregister_path_checks(session_id);
  proto::ConnectFinished finished;
  finished.set_session_id(session_id.data(), session_id.size());
  queue_client_message(core, proto::make_client_message(std::move(finished)));
  // Leaving scope, the guard schedules the alias release.
  { PeerAliasMapping released = std::move(alias); }
  return error;
}

asio::awaitable<void> upgrade_to_direct_path(std::shared_ptr<CoreShared> core,
                                             std::shared_ptr<SessionHandle> handle,
                                             std::shared_ptr<PathAttempt> attempt,
                                             UdpEndpoint alias, net::WatchSender<bool> stop,
                                             std::chrono::steady_clock::time_point started,
                                             std::chrono::milliseconds window) {
  // Answers that came while the connection and the handshake ran wait in the channel.
  std::optional<PathEvent> event = attempt->try_next_event();
  const Clock::time_point end = net::deadline_after(started, window);
  if (!event && Clock::now() < end) {
    auto got = co_await net::with_deadline(attempt->next_event(), end);
    if (got) event = std::move(*got);
  }
  stop.send(true);

  if (!event || session_has_ended(*handle) || !core->socket) co_return;
  core->socket->map_peer_address(alias, event->from);
  SessionSnapshot snapshot;
  proto::PathKind::Value path;
  {
    auto info = handle->info.lock();
    info->path = address_scope(event->from);
    path = info->path;
    snapshot = *info;
  }
  kLog->info("session moved from the relay to a direct path path={}",
             proto::PathKind::Value_Name(path));
  send_session_report(*core, snapshot, SessionReportKind::PathChanged, std::nullopt,
                      proto::SessionEndCode::Unspecified);
}

}  // namespace velm::core
