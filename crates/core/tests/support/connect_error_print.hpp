// Lets gtest print OutgoingConnectError in its debug form.
#pragma once

#include <ostream>

#include "velm/core/session/outgoing_connect_error.hpp"

namespace velm::core {

inline void PrintTo(const OutgoingConnectError& error, std::ostream* out) { *out << error.debug(); }

}  // namespace velm::core
