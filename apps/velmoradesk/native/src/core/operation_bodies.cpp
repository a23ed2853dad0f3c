// The library's operation bodies: the ones that need no core, plus the core's own bodies. A
// body plugs in here by assigning its slot, for example
//   bodies.sessions = [](Core& core, wire::SessionsArgs) { ... };
// Slots left empty answer with a fault report saying the operation is not available.
#include "operation_bodies.hpp"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "connect_operations.hpp"
#include "core.hpp"
#include "core_lifecycle.hpp"
#include "core_task.hpp"
#include "event_pump.hpp"
#include "session_operations.hpp"
#include "velm/core/state/core_shared.hpp"
#include "wipe_text.hpp"

namespace velm::bridge {
namespace {

void start_event_pump(Core& core, velm::net::UnboundedReceiver<velm::core::EngineEvent> events,
                      EventSink sink) {
  const auto executor = core.runtime->executor();
  asio::co_spawn(executor,
                 run_event_pump(std::move(events), core.shared, std::move(sink),
                                media_host_stream_starter(executor)),
                 asio::detached);
}

}  // namespace

OperationBodies bridge_operation_bodies() {
  OperationBodies bodies = coreless_bodies();

  bodies.start = [](CoreSlot& slot, wire::StartArgs args, EventSink sink) {
    return start_body(slot, args, std::move(sink), start_event_pump);
  };
  bodies.shutdown = [](Core& core, wire::ShutdownArgs, Completion<Op::shutdown> completion) {
    shutdown_body(core, kShutdownTimings,
                  [completion] { completion(wire::ShutdownResult{}); });
  };

  bodies.connect = [](Core& core, wire::ConnectArgs args, Completion<Op::connect> completion) {
    connect(core.shared, core.pending_connect, std::move(args), std::move(completion));
  };
  bodies.cancel_connect = [](Core& core, wire::CancelConnectArgs) {
    core.pending_connect.cancel();
    return wire::CancelConnectResult{};
  };

  bodies.respond = [](Core& core, wire::RespondArgs args) {
    wire::RespondResult out;
    out.set_answered(respond(*core.shared, args));
    return out;
  };
  bodies.end_session = [](Core& core, wire::EndSessionArgs args) {
    end_session(*core.shared, args.session_id());
    return wire::EndSessionResult{};
  };
  bodies.set_quality = [](Core& core, wire::SetQualityArgs args) {
    wire::SetQualityResult out;
    out.set_queued(set_quality(*core.shared, args.session_id(), args.mode()));
    return out;
  };
  bodies.sessions = [](Core& core, wire::SessionsArgs) { return sessions(*core.shared); };
  bodies.device_id = [](Core& core, wire::DeviceIdArgs) {
    wire::DeviceIdResult out;
    out.set_device_id(device_id(*core.shared));
    return out;
  };
  bodies.one_time_password = [](Core& core, wire::OneTimePasswordArgs) {
    wire::OneTimePasswordResult out;
    out.set_password(one_time_password(*core.shared));
    return out;
  };
  bodies.has_permanent_password = [](Core& core, wire::HasPermanentPasswordArgs) {
    wire::HasPermanentPasswordResult out;
    out.set_has_permanent_password(velm::core::has_permanent_credential(*core.shared));
    return out;
  };

  bodies.rotate_one_time_password = [](Core& core, wire::RotateOneTimePasswordArgs,
                                       Completion<Op::rotate_one_time_password> completion) {
    answer_from_task<Op::rotate_one_time_password>(
        core.runtime->executor(), rotate_one_time_password(core.shared), std::move(completion));
  };
  bodies.set_permanent_password = [](Core& core, wire::SetPermanentPasswordArgs args,
                                     Completion<Op::set_permanent_password> completion) {
    std::optional<std::string> password;
    if (args.has_password()) {
      password.emplace(args.password());
      wipe_text(*args.mutable_password());
    }
    answer_from_task<Op::set_permanent_password>(
        core.runtime->executor(), set_permanent_password(core.shared, std::move(password)),
        std::move(completion));
  };
  bodies.presence = [](Core& core, wire::PresenceArgs args,
                       Completion<Op::presence> completion) {
    answer_from_task<Op::presence>(core.runtime->executor(),
                                   presence(core.shared, readable_device_ids(args.device_ids())),
                                   std::move(completion));
  };
  return bodies;
}

}  // namespace velm::bridge
