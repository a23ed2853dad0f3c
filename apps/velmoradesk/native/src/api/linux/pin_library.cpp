#include "pin_library.hpp"

namespace velm::bridge {

// Linked with -z nodelete: dlclose never unmaps the library.
void pin_library() noexcept {}

}  // namespace velm::bridge
