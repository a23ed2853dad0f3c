// Start-up of the core: the state folder, the identity, the shared socket with its router,
// the session endpoint, the shared state, the first one-time password and the long-running
// tasks.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "velm/base/expected.hpp"
#include "velm/core/lib/core_runtime.hpp"
#include "velm/core/state/core_shared.hpp"
#include "velm/net/async/channel.hpp"

namespace velm::core {

// The step of start_core that failed, with that step's own error text unchanged.
struct StartError {
  enum class Step {
    StateFolder,      // creating the state folder
    Identity,         // loading or creating the identity key
    Socket,           // binding the shared UDP socket
    TlsConfig,        // the session endpoint's TLS configuration
    QuicConfig,       // its QUIC configuration
    Endpoint,         // opening the QUIC endpoint
    OneTimePassword,  // the first one-time password
  };
  Step step;
  std::string text;

  const std::string& message() const { return text; }
  friend bool operator==(const StartError&, const StartError&) = default;
};

// A running core: its shared state and the receiving end of its events, whose first item is
// the first OneTimePasswordChanged.
struct StartedCore {
  std::shared_ptr<CoreShared> shared;
  net::UnboundedReceiver<EngineEvent> events;
};

// Runs the start-up steps in order on `executors.runtime`; the first failing step ends it with
// its error and everything built so far is released (the socket closed). Loading the
// permanent password never fails. The rendezvous client is left running; it stops when
// shared->stop_flag turns true.
asio::awaitable<velm::expected<StartedCore, StartError>> start_core(CoreConfig config,
                                                                    CoreExecutors executors,
                                                                    CoreTimings timings = {});

// Runs start_core on `runtime` and waits for it; for synchronous callers (the bridge's
// start). Not from one of the runtime's threads.
velm::expected<StartedCore, StartError> start_core_blocking(CoreRuntime& runtime, CoreConfig config,
                                                            CoreTimings timings = {});

}  // namespace velm::core
