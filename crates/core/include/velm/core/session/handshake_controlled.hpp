// The controlled side's session handshake: takes the controller's control stream, reads its
// Hello, admits it by a password exchange over this device's password slots or by the owner's
// approval, and ends with a refusal or with AuthResult success and SessionStart.
#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "velm/base/expected.hpp"
#include "velm/core/session/control_stream.hpp"
#include "velm/core/session/session_connection.hpp"
#include "velm/core/session/session_error.hpp"
#include "velm/core/state/core_shared.hpp"
#include "velm/core/state/session_id.hpp"
#include "velm/net/crypto/identity.hpp"
#include "velm/proto/common.pb.h"

namespace velm::core {

// The protocol version both handshakes speak.
proto::Version session_protocol_version();

// What an admitted controller gets.
struct ControlledHandshake {
  ControlStream control;           // positioned after SessionStart
  proto::DeviceInfo peer_info;     // the controller's, from Hello; empty when it sent none
  proto::Permissions permissions;  // as sent in AuthResult and SessionStart
  bool by_password = false;        // the password exchange admitted it, not the owner
};

// Who the caller matched the connection to.
struct IncomingController {
  net::PublicKey key{};    // the key of its client certificate, already matched to the offer
  uint64_t device_id = 0;  // the offer's controller_device_id
  proto::DevicePlatform::Value platform = proto::DevicePlatform::Unspecified;
  asio::ip::address address;  // counted by the attempt limiter
};

// The controller as the claimed offer announced it, counted under `address`.
IncomingController incoming_controller(const PendingOffer& offer, const asio::ip::address& address);

// Runs the handshake on `connection` for the offer's session `session_id`. Every refusal is
// announced to the controller with an AuthResult before the handshake ends; the connection
// is never closed here, on any outcome. Reads and the stream accept are limited by
// core->timings.handshake_step, the owner's answer by core->timings.approval_wait. Errors:
// Timeout, Closed, Stream, Protocol (with its text), Version, Auth (the AuthResult sent),
// Refused (LockedOut under the global lock, else MethodNotAllowed), Internal, or a write's
// error. A one-time password opens at most one session: a proof of slot 0 whose password was
// consumed meanwhile by another session counts as a wrong password. The pending approval is
// withdrawn on every way out, cancellation included.
asio::awaitable<velm::expected<ControlledHandshake, SessionError>> handshake_controlled(
    std::shared_ptr<CoreShared> core, SharedSessionConnection connection,
    IncomingController controller, SessionId session_id);

// Writes AuthResult success and SessionStart with `granted`; the parts of the result that the
// two successful ways share. `by_password` is passed through.
asio::awaitable<velm::expected<ControlledHandshake, SessionError>> send_auth_success(
    ControlStream control, SessionId session_id, proto::Permissions granted,
    proto::DeviceInfo peer_info, bool by_password);

}  // namespace velm::core
