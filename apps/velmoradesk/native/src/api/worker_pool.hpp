// The bridge's worker pool: a fixed set of named threads that run pool jobs, the replies of
// asynchronous operations and their waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velm::bridge {

// The pool runs at least two threads: `start` occupies one until the core has started.
inline constexpr size_t kBridgeWorkerThreads = 4;

class WorkerPool {
 public:
  // Starts `threads` threads named `name`; throws std::system_error when one cannot start.
  WorkerPool(size_t threads, std::string name);
  // Runs every queued job, then joins the threads. The library's own pool is never destroyed.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` to run on one of the pool's threads, in the order of posting. A job that
  // throws is ended there; the thread goes on. Callable from any thread, pool threads included.
  void post(std::function<void()> job);

 private:
  void run();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by lock_
  bool stopping_ = false;                   // guarded by lock_
  std::string name_;
  std::vector<std::thread> threads_;
};

}  // namespace velm::bridge
