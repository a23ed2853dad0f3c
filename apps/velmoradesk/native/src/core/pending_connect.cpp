#include "pending_connect.hpp"

#include <utility>

namespace velm::bridge {

void PendingConnect::replace(uint64_t task, Abort abort) {
  std::optional<Entry> released;
  {
    const std::lock_guard guard(lock_);
    released = std::exchange(entry_, Entry{task, std::move(abort)});
  }
}

void PendingConnect::clear() {
  std::optional<Entry> released;
  {
    const std::lock_guard guard(lock_);
    released = std::exchange(entry_, std::nullopt);
  }
}

bool PendingConnect::cancel() {
  std::optional<Entry> taken;
  {
    const std::lock_guard guard(lock_);
    taken = std::exchange(entry_, std::nullopt);
  }
  if (!taken) return false;
  if (taken->abort) taken->abort();
  return true;
}

std::optional<uint64_t> PendingConnect::held() const {
  const std::lock_guard guard(lock_);
  if (!entry_) return std::nullopt;
  return entry_->task;
}

}  // namespace velm::bridge
