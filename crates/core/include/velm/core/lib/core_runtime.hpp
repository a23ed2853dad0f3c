// The core's runtime: four "velm-core" worker threads running every core task, and a
// separate blocking pool for password stretching so that a long Argon2 job never holds a
// worker. The bridge owns one for the life of the process; tests make their own.
#pragma once

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace velm::core {

// The two executors the core runs on.
struct CoreExecutors {
  asio::any_io_executor runtime;
  asio::any_io_executor blocking;
};

class CoreRuntime {
 public:
  static constexpr std::size_t kWorkers = 4;
  // Stretching jobs in parallel (handshakes and renewals); each holds about 19 MiB.
  static constexpr std::size_t kBlockingThreads = 4;

  // Starts every thread.
  CoreRuntime();
  CoreRuntime(const CoreRuntime&) = delete;
  CoreRuntime& operator=(const CoreRuntime&) = delete;
  // stop(), then join().
  ~CoreRuntime();

  CoreExecutors executors() const;
  asio::any_io_executor executor() const;
  asio::any_io_executor blocking_executor() const;

  // Lets the threads end once nothing is left to do and waits for them; for an orderly end
  // after every task has stopped. Not from one of the runtime's own threads.
  void join();
  // Ends every thread at its next step; work not yet run is dropped when the runtime goes.
  void stop();

 private:
  struct Pool {
    Pool(std::size_t threads, const char* name);
    void join();
    mutable asio::io_context context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
  };

  Pool workers_;
  Pool blocking_;
};

}  // namespace velm::core
