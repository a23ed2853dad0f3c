#include "fatal_handler.hpp"
#include "operation_bodies.hpp"

namespace velm::bridge {

OperationBodies coreless_bodies() {
  OperationBodies bodies;
  bodies.init_app = [](wire::InitAppArgs) {
    install_fatal_handler();
    return wire::InitAppResult{};
  };
  bodies.default_permissions = [](wire::DefaultPermissionsArgs) {
    wire::DefaultPermissionsResult result;
    // Seven false flags, present rather than absent.
    result.mutable_permissions()->set_view(false);
    return result;
  };
  return bodies;
}

}  // namespace velm::bridge
