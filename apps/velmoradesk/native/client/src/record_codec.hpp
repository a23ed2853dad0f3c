// Conversions between the client's value mirrors and the bridge's messages.
#pragma once

#include <span>
#include <string>

#include "velm/base/expected.hpp"
#include "velm/bridge/bridge.pb.h"
#include "velm/bridge_client/records.hpp"

namespace velm::bridge_client {

namespace wire = velm::bridge::wire;

wire::BridgeConfig to_wire(const BridgeConfig& config);
wire::BridgePermissions to_wire(const BridgePermissions& permissions);

BridgePermissions from_wire(const wire::BridgePermissions& permissions);
BridgeSession from_wire(const wire::BridgeSession& session);
// Unions fail on a message with no variant set (the strict decoder refuses those first).
velm::expected<BridgeStatus, std::string> from_wire(const wire::BridgeStatus& status);
velm::expected<BridgeEvent, std::string> from_wire(const wire::BridgeEvent& event);
velm::expected<BridgeConnectError, std::string> from_wire(const wire::BridgeConnectError& error);

// The reverse of the union conversions (used to check decode, encode, decode round trips).
wire::BridgeStatus to_wire(const BridgeStatus& status);
wire::BridgeEvent to_wire(const BridgeEvent& event);
wire::BridgeConnectError to_wire(const BridgeConnectError& error);
wire::BridgeSession to_wire(const BridgeSession& session);

// One encoded BridgeEvent, decoded strictly.
velm::expected<BridgeEvent, std::string> decode_event(std::span<const uint8_t> bytes);

}  // namespace velm::bridge_client
