// The library's operation bodies: the ones that need no core, plus the core's own bodies as
// they are written. A body plugs in here by assigning its slot, for example
//   bodies.sessions = [](Core& core, wire::SessionsArgs) { ... };
// Slots left empty answer with a fault report saying the operation is not available.
#include "operation_bodies.hpp"

#include <utility>

#include "core.hpp"
#include "core_lifecycle.hpp"

namespace velm::bridge {

OperationBodies bridge_operation_bodies() {
  OperationBodies bodies = coreless_bodies();

  bodies.start = [](CoreSlot& slot, wire::StartArgs args, EventSink sink) {
    return start_body(slot, args, std::move(sink), PumpStarter{});
  };
  bodies.shutdown = [](Core& core, wire::ShutdownArgs, Completion<Op::shutdown> completion) {
    shutdown_body(core, velm::core::ShutdownTimings{}, [completion] {
      completion(wire::ShutdownResult{});
    });
  };
  return bodies;
}

}  // namespace velm::bridge
