#include "velm/core/lib/core_runtime.hpp"

#include <pthread.h>

namespace velm::core {

CoreRuntime::Pool::Pool(std::size_t count, const char* name)
    : context(static_cast<int>(count)), work(asio::make_work_guard(context)) {
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    threads.emplace_back([this, name] {
      // Linux keeps 15 characters of a thread's name.
      pthread_setname_np(pthread_self(), name);
      context.run();
    });
  }
}

void CoreRuntime::Pool::join() {
  work.reset();
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

CoreRuntime::CoreRuntime()
    : workers_(kWorkers, "velm-core"), blocking_(kBlockingThreads, "velm-blocking") {}

CoreRuntime::~CoreRuntime() {
  stop();
  join();
}

CoreExecutors CoreRuntime::executors() const { return {executor(), blocking_executor()}; }

asio::any_io_executor CoreRuntime::executor() const { return workers_.context.get_executor(); }

asio::any_io_executor CoreRuntime::blocking_executor() const {
  return blocking_.context.get_executor();
}

void CoreRuntime::join() {
  // Workers first: their last tasks may still hand jobs to the blocking pool.
  workers_.join();
  blocking_.join();
}

void CoreRuntime::stop() {
  workers_.context.stop();
  blocking_.context.stop();
}

}  // namespace velm::core
