// The library's process-wide state: the core slot, the stream table, the worker pool and the
// dispatcher over the library's operation bodies. Made on first use and never destroyed, so
// that process exit cannot tear it down under threads that still run.
#pragma once

#include "core_slot.hpp"
#include "dispatch.hpp"
#include "event_stream.hpp"
#include "worker_pool.hpp"

namespace velm::bridge {

struct LibraryState {
  LibraryState();

  CoreSlot slot;
  StreamTable streams;
  WorkerPool pool;
  Dispatcher dispatcher;
};

// The one instance; throws on first use when the pool's threads cannot start (the entry
// points turn that into a fault report). Thread-safe.
LibraryState& library_state();

}  // namespace velm::bridge
