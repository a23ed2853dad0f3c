// A controller-side session over an in-memory connection for link and viewer tests: the
// handle the viewer gets, the host's end of the connection, and the control loop's ends of
// the handle's channels in the test's hands.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "support/memory_session_connection.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/net/async/channel.hpp"
#include "velm/net/async/watch.hpp"
#include "velm/proto/session_control.pb.h"

namespace velm::stream::testing {

inline constexpr std::chrono::seconds kLinkWaitLimit{10};

struct LinkSession {
  std::shared_ptr<core::SessionHandle> handle;
  // The controlled side's end of the connection.
  std::shared_ptr<core::testing::MemorySessionConnection> host;
  // What the control loop would hand to the stream side (CursorShape, DisplayList, ...).
  std::optional<net::UnboundedSender<proto::ControlMessage>> stream_events;
  net::UnboundedReceiver<core::SessionEndCode> commands;
  net::UnboundedReceiver<proto::ControlMessage> control_outbox;
};

// A running controller session `session_id` with its channels on `executor`.
inline LinkSession make_link_session(const asio::any_io_executor& executor,
                                     core::SessionId session_id = {}) {
  auto pair = core::testing::make_memory_connection_pair(executor);
  auto [outbox_tx, outbox_rx] = net::make_unbounded_channel<proto::ControlMessage>(executor);
  auto [commands_tx, commands_rx] = net::make_unbounded_channel<core::SessionEndCode>(executor);
  auto [end_tx, end_rx] =
      net::make_watch<std::optional<core::SessionEndCode>>(executor, std::nullopt);
  auto [events_tx, events_rx] = net::make_unbounded_channel<proto::ControlMessage>(executor);
  core::SessionSnapshot snapshot;
  snapshot.session_id = session_id;
  snapshot.peer_name = "host device";
  snapshot.role = proto::PeerRole::Controller;
  snapshot.peer_platform = proto::DevicePlatform::Linux;
  snapshot.path = proto::PathKind::DirectLan;
  auto handle = std::make_shared<core::SessionHandle>(pair.first, std::move(outbox_tx),
                                                      std::move(commands_tx), std::move(end_tx),
                                                      std::move(snapshot), std::move(events_rx));
  return LinkSession{std::move(handle), std::move(pair.second), std::move(events_tx),
                     std::move(commands_rx), std::move(outbox_rx)};
}

// Polls `condition` every millisecond until it holds; false when it did not within `limit`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = kLinkWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs `body` on `executor` and waits for its result; none when it did not end within the
// limit (the task is left to the runtime's end).
template <class T>
std::optional<T> run_on(const asio::any_io_executor& executor, asio::awaitable<T> body,
                        std::chrono::milliseconds limit = kLinkWaitLimit) {
  auto future = asio::co_spawn(executor, std::move(body), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace velm::stream::testing
