// How a failed outgoing connection is described to the client.
#pragma once

#include "velm/bridge/bridge.pb.h"
#include "velm/core/session/outgoing_connect_error.hpp"

namespace velm::bridge {

// The BridgeConnectError of `error`, case by case: reasons as their texts, the retry-after in
// whole milliseconds (0 when it does not fit), a Failed text unchanged.
wire::BridgeConnectError to_bridge_connect_error(const velm::core::OutgoingConnectError& error);

}  // namespace velm::bridge
