// The controller side's session handshake: opens the control stream, announces itself with
// Hello, proves the typed password or waits for the remote owner's approval, and ends with the
// controlled device's AuthResult and SessionStart.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "velm/base/expected.hpp"
#include "velm/core/session/control_stream.hpp"
#include "velm/core/session/session_connection.hpp"
#include "velm/core/session/session_error.hpp"
#include "velm/core/state/core_shared.hpp"
#include "velm/core/state/session_id.hpp"
#include "velm/net/crypto/identity.hpp"
#include "velm/proto/common.pb.h"

namespace velm::core {

struct ControllerHandshake {
  ControlStream control;           // positioned after SessionStart
  proto::DeviceInfo peer_info;     // the controlled device's, from HelloAck; empty without one
  std::string sas;                 // the verification text of this connection, "ddd ddd"
  proto::Permissions permissions;  // SessionStart's, else AuthResult's, else none at all
};

// What the outgoing connection knows of the session it set up.
struct OutgoingSession {
  SessionId session_id{};               // the rendezvous service's offer
  net::PublicKey peer_key{};            // the key the offer named and the connection enforced
  uint64_t device_id = 0;               // this device's registered ID
  std::optional<std::string> password;  // typed by the user; none asks for approval
  proto::Permissions requested;         // view is always added
};

// Runs the handshake on `connection`. Each read is limited by core->timings.handshake_step;
// the owner's answer by the peer's ApprovalPending timeout (at most 300 s) plus one step.
// Password stretching runs on core->blocking. Errors: Closed (no stream), Timeout, Stream,
// Protocol (with its text), Version, Auth (the controlled device's AuthResult, whole),
// Refused (MethodNotAllowed) when the offered method does not fit the password situation,
// Internal, the binding's error, or a write's error. Never closes the connection.
asio::awaitable<velm::expected<ControllerHandshake, SessionError>> handshake_controller(
    std::shared_ptr<CoreShared> core, SharedSessionConnection connection, OutgoingSession session);

}  // namespace velm::core
