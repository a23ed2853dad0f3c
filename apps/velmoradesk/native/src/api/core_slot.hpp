// The process-wide core slot: empty until `start` succeeds, then set once for good.
#pragma once

#include <atomic>
#include <mutex>

namespace velm::bridge {

// The running core (its runtime, shared state and pending-connect slot). Defined by the core
// side of the library; the interface layer only passes it to operation bodies.
struct Core;

class CoreSlot {
 public:
  // The running core, or null before `start` has succeeded. Never cleared: the core lives as
  // long as the process. Any thread.
  Core* get() const { return core_.load(std::memory_order_acquire); }

  // Stores the core; only the first call has an effect. Call under start_lock().
  void set(Core& core) {
    Core* expected = nullptr;
    core_.compare_exchange_strong(expected, &core, std::memory_order_acq_rel);
  }

  // Held by `start` from its first check to the stored core, so overlapping starts run one
  // after the other and the later one sees the earlier one's core.
  std::mutex& start_lock() { return start_lock_; }

 private:
  std::atomic<Core*> core_{nullptr};
  std::mutex start_lock_;
};

}  // namespace velm::bridge
