// The abort handle of the latest connect still running: only that one can be cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace velm::bridge {

class PendingConnect {
 public:
  // Asks the connect's task to stop at its next wait; any thread.
  using Abort = std::function<void()>;

  // Holds `abort` of connect `task` in place of the previous handle, which is released without
  // aborting its task.
  void replace(uint64_t task, Abort abort);

  // Empties the slot whatever it holds, even a later connect's handle.
  void clear();

  // Takes the handle out and aborts its task outside the lock; false when the slot was empty.
  bool cancel();

  // The task whose handle is held, or none.
  std::optional<uint64_t> held() const;

 private:
  struct Entry {
    uint64_t task = 0;
    Abort abort;
  };
  mutable std::mutex lock_;
  std::optional<Entry> entry_;  // guarded by lock_
};

}  // namespace velm::bridge
