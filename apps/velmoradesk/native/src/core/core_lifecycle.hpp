// start and shutdown: making the process's one core and stopping its network activity.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core.hpp"
#include "core_slot.hpp"
#include "event_stream.hpp"
#include "operation_bodies.hpp"
#include "velm/base/expected.hpp"
#include "velm/bridge/bridge.pb.h"
#include "velm/core/lib/shutdown_core.hpp"
#include "velm/core/state/core_shared.hpp"
#include "velm/net/crypto/identity.hpp"

namespace velm::bridge {

inline constexpr std::string_view kCoreAlreadyRunning = "the core is already running";
inline constexpr std::string_view kBadServerKey =
    "the server key must be 64 hexadecimal characters";

// The rendezvous service's key from the text the UI gives: white space (Unicode) trimmed from
// both ends, then 64 hexadecimal digits of either case; the decoder's own complaint is
// replaced by kBadServerKey.
velm::expected<velm::net::PublicKey, std::string> server_key(std::string_view text);

// The CoreConfig start hands to the engine: the UI's settings, the device described as a
// Windows machine of this library's version, every local IPv4 address at a system-chosen
// port, and the most this device grants (everything but restart). `data_dir` is read as
// UTF-8.
velm::core::CoreConfig core_config(const wire::BridgeConfig& config, const velm::net::PublicKey& key);

// What start runs once the engine is up: spawns the event pump over `started` on the core's
// runtime with a copy of `sink`. Replaceable so that tests can watch the events themselves.
using PumpStarter = std::function<void(Core& core, velm::net::UnboundedReceiver<velm::core::EngineEvent>
                                                       events,
                                       EventSink sink)>;

// start's body: under the slot's start lock (so overlapping starts run one after the other
// and the later one finds the core), checks the slot and the key, makes the runtime, starts
// the engine and waits for it, then keeps the sink, starts the pump and stores the core. A
// failure after the runtime was made discards it with everything the engine had spawned.
Outcome<Op::start> start_body(CoreSlot& slot, const wire::StartArgs& args, EventSink sink,
                              const PumpStarter& start_pump);

// shutdown's two waits: 100 ms for the last messages over open connections, then at most 1 s
// for the closed endpoint to hold no connection.
inline constexpr velm::core::ShutdownTimings kShutdownTimings{
    .linger = std::chrono::milliseconds(100), .idle_limit = std::chrono::milliseconds(1000)};

// shutdown's steps as one task on the core's runtime; `done` is called once it has ended,
// however it ended.
void shutdown_body(Core& core, velm::core::ShutdownTimings timings, std::function<void()> done);

}  // namespace velm::bridge
