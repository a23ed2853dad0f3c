// The operations on sessions, the device's ID, its passwords and the presence of other
// devices, over the engine's shared state. The synchronous ones never fail: an unreadable
// session ID or an unknown session gives the neutral value. The asynchronous ones are
// coroutines run as tasks on the core's runtime (see core_task.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "operation_bodies.hpp"
#include "velm/bridge/bridge.pb.h"
#include "velm/core/state/core_shared.hpp"
#include "velm/net/crypto/crypto_error.hpp"

namespace velm::bridge {

// The bridge's permission flags as the core's record, flag for flag.
velm::proto::Permissions core_permissions(const wire::BridgePermissions& p);

// Passes the owner's answer to the waiting incoming handshake, view always among the granted
// permissions when some are given; true when the handshake received it.
bool respond(velm::core::CoreShared& core, const wire::RespondArgs& args);

// Asks the session to end with LocalDisconnect, without waiting for the end.
void end_session(velm::core::CoreShared& core, std::string_view session_id);

// Queues SetQuality with the mode the text names ("bestSpeed", "bestQuality", else Auto);
// true when the session's outbox took it.
bool set_quality(velm::core::CoreShared& core, std::string_view session_id, std::string_view mode);

// Every running session, in the engine's order.
wire::SessionsResult sessions(const velm::core::CoreShared& core);

// The registered device ID in decimal; "" when not registered or not a valid ID.
std::string device_id(const velm::core::CoreShared& core);

// The current one-time password; "" before the first.
std::string one_time_password(const velm::core::CoreShared& core);

// The largest number of device IDs one presence query asks about, and its longest wait.
inline constexpr std::size_t kPresenceMaxIds = 256;
inline constexpr std::chrono::seconds kPresenceWait{5};

// The query identifier's draw; tests make it fail.
using QueryIdSource = std::function<velm::expected<uint64_t, velm::net::CryptoError>()>;
// Draws uniformly from 1 to 2^64 - 1 with the system random source.
velm::expected<uint64_t, velm::net::CryptoError> random_query_id();

// The valid device IDs among `texts`, in order, duplicates kept.
std::vector<uint64_t> readable_device_ids(const google::protobuf::RepeatedPtrField<std::string>& texts);

// Asks the rendezvous service which of `ids` (the first kPresenceMaxIds) are online or in a
// session and answers their IDs in the service's order. Fails with "NotRegistered" when not
// registered, "Timeout" when no answer came within `wait`, "Failed(\"…\")" when the draw of
// the query identifier failed. The waiter is removed however the wait ends.
asio::awaitable<Outcome<Op::presence>> presence(std::shared_ptr<velm::core::CoreShared> core,
                                                std::vector<uint64_t> ids,
                                                QueryIdSource draw = random_query_id,
                                                std::chrono::milliseconds wait = kPresenceWait);

// A new one-time password, answered once it is in force.
asio::awaitable<Outcome<Op::rotate_one_time_password>> rotate_one_time_password(
    std::shared_ptr<velm::core::CoreShared> core);

// Sets (at least 8 characters) or removes the permanent password through the core's writer;
// the limiter starts afresh either way. `password` is wiped before this returns.
asio::awaitable<Outcome<Op::set_permanent_password>> set_permanent_password(
    std::shared_ptr<velm::core::CoreShared> core, std::optional<std::string> password);

}  // namespace velm::bridge
