#include "connect_operations.hpp"
#include "session_operations.hpp"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core_task.hpp"
#include "to_bridge_connect_error.hpp"
#include "to_bridge_session.hpp"
#include "velm/core/session/outgoing_connection.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/net/async/task.hpp"
#include "velm/net/async/task_failure.hpp"
#include "wipe_text.hpp"
#include "velm/proto/device_id.hpp"

namespace velm::bridge {
namespace {

wire::BridgeConnectError refused(std::string_view reason) {
  wire::BridgeConnectError error;
  error.mutable_refused()->set_reason(std::string(reason));
  return error;
}

velm::proto::Permissions requested_with_view(const wire::BridgePermissions& p) {
  velm::proto::Permissions out = core_permissions(p);
  out.set_view(true);
  return out;
}

// What the connect task leaves for its waiter.
struct TaskResult {
  std::optional<ConnectOutcome> outcome;  // empty while running, and when aborted or failed
};

asio::awaitable<void> connect_task(Connector connector,
                                   std::shared_ptr<velm::core::CoreShared> core, uint64_t target,
                                   std::optional<std::string> password,
                                   velm::proto::Permissions requested, bool relay_only,
                                   std::shared_ptr<TaskResult> result) {
  if (password && password->empty()) password.reset();
  result->outcome.emplace(co_await connector(std::move(core), target, std::move(password),
                                              std::move(requested), relay_only));
}

asio::awaitable<void> answer_when_ended(velm::net::TaskHandle task, uint64_t number,
                                        std::shared_ptr<TaskResult> result,
                                        PendingConnect& pending,
                                        Completion<Op::connect> completion) {
  const auto ended = co_await task.join();
  pending.clear();
  if (ended == velm::net::TaskOutcome::Aborted) {
    wire::BridgeConnectError cancelled;
    cancelled.mutable_cancelled();
    completion(velm::unexpected(std::move(cancelled)));
  } else if (ended == velm::net::TaskOutcome::Failed || !result->outcome) {
    wire::BridgeConnectError failed;
    failed.mutable_failed()->set_message(velm::net::failed_task_text(number, task.failure()));
    completion(velm::unexpected(std::move(failed)));
  } else if (!*result->outcome) {
    completion(velm::unexpected(to_bridge_connect_error(result->outcome->error())));
  } else {
    wire::ConnectResult connected;
    *connected.mutable_session() =
        to_bridge_session(velm::core::snapshot_session(***result->outcome));
    completion(std::move(connected));
  }
}

}  // namespace

Connector engine_connector() {
  return [](std::shared_ptr<velm::core::CoreShared> core, uint64_t target,
            std::optional<std::string> password, velm::proto::Permissions requested,
            bool relay_only) {
    return velm::core::connect_outgoing(std::move(core), target, std::move(password),
                                        std::move(requested), relay_only);
  };
}

void connect(std::shared_ptr<velm::core::CoreShared> core, PendingConnect& pending,
             wire::ConnectArgs args, Completion<Op::connect> completion,
             const Connector& connector) {
  auto target = velm::proto::parse_device_id(args.device_id());
  if (!target) {
    completion(velm::unexpected(refused("targetNotFound")));
    return;
  }
  std::optional<std::string> password;
  if (args.has_password()) {
    password.emplace(args.password());
    wipe_text(*args.mutable_password());
  }
  const uint64_t number = next_task_number();
  auto result = std::make_shared<TaskResult>();
  const auto executor = core->executor;
  auto task = velm::net::spawn_task(
      executor, connect_task(connector, std::move(core), target->value(), std::move(password),
                             requested_with_view(args.requested()), args.relay_only(), result));
  pending.replace(number, [task] { task.abort(); });
  asio::co_spawn(executor,
                 answer_when_ended(std::move(task), number, std::move(result), pending,
                                   std::move(completion)),
                 asio::detached);
}

}  // namespace velm::bridge
