#include "library_state.hpp"

#include <new>

#include "pin_library.hpp"

namespace velm::bridge {

LibraryState::LibraryState()
    : pool(kBridgeWorkerThreads, "velm-bridge"),
      dispatcher(bridge_operation_bodies(), slot, pool, streams) {
  pin_library();
}

LibraryState& library_state() {
  // Placement into static storage: never destroyed (see the header).
  alignas(LibraryState) static unsigned char storage[sizeof(LibraryState)];
  static LibraryState* const state = new (storage) LibraryState();
  return *state;
}

}  // namespace velm::bridge
