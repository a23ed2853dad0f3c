#include "core_task.hpp"

#include <atomic>

namespace velm::bridge {

uint64_t next_task_number() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace velm::bridge
