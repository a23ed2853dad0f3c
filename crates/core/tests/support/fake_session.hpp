// A session registered in a core's registry without a connection behind it, for tests of what
// the core tells its sessions.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "velm/base/owned_map.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/core/state/core_shared.hpp"
#include "velm/net/async/channel.hpp"
#include "velm/net/async/watch.hpp"

namespace velm::core::testing {

// The handle, the command receiver the test reads (reset it to drop the receiver) and the
// registry entry, which removes the session when destroyed.
struct FakeSession {
  std::shared_ptr<SessionHandle> handle;
  std::optional<net::UnboundedReceiver<SessionEndCode>> commands;
  OwnedMap<SessionId, std::shared_ptr<SessionHandle>, SessionIdHash>::Owner entry;
};

// Registers a session `id` in `core`'s registry, its channels on `executor`.
inline FakeSession register_fake_session(CoreShared& core, const asio::any_io_executor& executor,
                                         const SessionId& id) {
  auto [outbox_tx, outbox_rx] = net::make_unbounded_channel<proto::ControlMessage>(executor);
  auto [commands_tx, commands_rx] = net::make_unbounded_channel<SessionEndCode>(executor);
  auto [end_tx, end_rx] = net::make_watch<std::optional<SessionEndCode>>(executor, std::nullopt);
  SessionSnapshot snapshot;
  snapshot.session_id = id;
  auto handle =
      std::make_shared<SessionHandle>(nullptr, std::move(outbox_tx), std::move(commands_tx),
                                      std::move(end_tx), snapshot, std::nullopt);
  auto entry = core.session_registry.insert(id, handle);
  return {std::move(handle), std::move(commands_rx), std::move(entry)};
}

}  // namespace velm::core::testing
