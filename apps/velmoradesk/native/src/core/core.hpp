// The running core of this process: the runtime every core task runs on, the engine's shared
// state, the connect that cancel_connect may abort, and the copy of start's event sink through
// which viewer threads add their statistics. Made by start, stored in the process-wide slot and
// never destroyed.
#pragma once

#include <memory>

#include "event_stream.hpp"
#include "pending_connect.hpp"
#include "velm/base/guarded.hpp"
#include "velm/core/lib/core_runtime.hpp"
#include "velm/core/state/core_shared.hpp"

namespace velm::bridge {

struct Core {
  // Declared first so that it is destroyed last: a core discarded by a failed start stops its
  // threads only after nothing else refers to them.
  std::unique_ptr<velm::core::CoreRuntime> runtime;
  std::shared_ptr<velm::core::CoreShared> shared;
  // The latest connect still running; empty when the core is made.
  PendingConnect pending_connect;
  // The sink start was given; the event pump holds its own copy. Viewer threads add their
  // Stats events through this one.
  Guarded<EventSink> event_sink;
};

}  // namespace velm::bridge
