// The library's operation bodies: the ones that need no core, plus the core's own bodies as
// they are written. A body plugs in here by assigning its slot, for example
//   bodies.sessions = [](Core& core, wire::SessionsArgs) { ... };
// Slots left empty answer with a fault report saying the operation is not available.
#include "operation_bodies.hpp"

namespace velm::bridge {

OperationBodies bridge_operation_bodies() {
  OperationBodies bodies = coreless_bodies();
  return bodies;
}

}  // namespace velm::bridge
