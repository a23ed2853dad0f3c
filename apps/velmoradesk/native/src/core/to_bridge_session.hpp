// How a running session is described to the client: the same record for connect's result,
// the sessions list and the SessionStarted event.
#pragma once

#include "velm/bridge/bridge.pb.h"
#include "velm/core/state/session_snapshot.hpp"

namespace velm::bridge {

// The BridgeSession of `snapshot`, field by field; numbers outside the text tables read their
// fallback texts ("controlled", "unknown", "directLan").
wire::BridgeSession to_bridge_session(const velm::core::SessionSnapshot& snapshot);

// The core's permission flags as the bridge's record, in the same order.
wire::BridgePermissions to_bridge_permissions(const velm::proto::Permissions& permissions);

}  // namespace velm::bridge
