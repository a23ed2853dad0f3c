// connect and cancel_connect: an outgoing session as a task on the core's runtime that only
// the latest connect's caller can give up on.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "operation_bodies.hpp"
#include "pending_connect.hpp"
#include "velm/core/session/outgoing_connect_error.hpp"
#include "velm/core/state/core_shared.hpp"

namespace velm::core {
struct SessionHandle;
}

namespace velm::bridge {

using ConnectOutcome =
    velm::expected<std::shared_ptr<velm::core::SessionHandle>, velm::core::OutgoingConnectError>;

// Runs one outgoing connection (the engine's connect_outgoing; tests replace it).
using Connector = std::function<asio::awaitable<ConnectOutcome>(
    std::shared_ptr<velm::core::CoreShared> core, uint64_t target,
    std::optional<std::string> password, velm::proto::Permissions requested, bool relay_only)>;

Connector engine_connector();

// connect's body. On the caller's thread: reads the device ID (an unreadable one is Refused
// "targetNotFound" and nothing is sent), starts the task and puts its abort handle into
// `pending` in place of an earlier connect's, so that a cancel_connect right after this
// returns finds it. The task drops an empty password and always requests view. When the task
// ends `pending` is emptied (whichever connect it holds) and `completion` answers the new
// session, the mapped failure, Cancelled, or Failed "task N panicked …".
void connect(std::shared_ptr<velm::core::CoreShared> core, PendingConnect& pending,
             wire::ConnectArgs args, Completion<Op::connect> completion,
             const Connector& connector = engine_connector());

}  // namespace velm::bridge
