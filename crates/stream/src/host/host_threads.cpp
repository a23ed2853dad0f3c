#include "velm/stream/host/host_threads.hpp"

#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

namespace velm::stream {
namespace {

struct LiveThreads {
  std::mutex mutex;
  std::condition_variable ended;
  size_t count = 0;  // guarded by mutex
};

LiveThreads& live_threads() {
  static LiveThreads live;
  return live;
}

void thread_ended() {
  auto& live = live_threads();
  {
    std::lock_guard lock(live.mutex);
    --live.count;
  }
  live.ended.notify_all();
}

}  // namespace

velm::expected<std::thread, std::string> start_host_thread(std::string name,
                                                           std::move_only_function<void()> body) {
  {
    std::lock_guard lock(live_threads().mutex);
    ++live_threads().count;
  }
  // Linux keeps 15 characters of a thread's name.
  if (name.size() > 15) name.resize(15);
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), name.c_str());
      body();
      // What the body captured (session handle, channel ends, connection) goes before the
      // thread stops counting.
      body = {};
      thread_ended();
    });
  } catch (const std::system_error& error) {
    thread_ended();
    return velm::unexpected(error.code().message());
  }
}

size_t live_host_threads() {
  std::lock_guard lock(live_threads().mutex);
  return live_threads().count;
}

bool wait_for_host_threads(std::chrono::milliseconds limit) {
  auto& live = live_threads();
  std::unique_lock lock(live.mutex);
  return live.ended.wait_for(lock, limit, [&] { return live.count == 0; });
}

}  // namespace velm::stream
