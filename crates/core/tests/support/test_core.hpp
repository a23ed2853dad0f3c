// A core without socket, endpoint or router on two pools of its own (runtime and blocking),
// with helpers to run a coroutine to its end and to read events with a time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "velm/core/state/core_shared.hpp"

namespace velm::core::testing {

inline constexpr std::chrono::seconds kWaitLimit{10};

// A cheap stand-in for the stretching: a credential whose hash holds a running number, so
// every call gives a different credential. Thread-safe.
class FakeCredentialMaker {
 public:
  velm::expected<PasswordCredential, AuthError> operator()(std::string_view, uint32_t slot) {
    StretchedHash hash;
    const uint64_t n = ++made_;
    for (size_t i = 0; i < 8; ++i) hash.data()[i] = static_cast<uint8_t>(n >> (8 * i));
    return PasswordCredential(slot, std::vector<uint8_t>(16, 0xA5), 19'456, 2, 1, std::move(hash));
  }

 private:
  std::atomic<uint64_t> made_{0};
};

// Polls `condition` every millisecond until it holds; false when it did not within `limit`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class TestCore : public ::testing::Test {
 protected:
  TestCore() = default;

  ~TestCore() override {
    // Long timers of tasks a test left behind are dropped, not waited for.
    core.shared->stop_flag->send(true);
    core.shared.reset();
    runtime.stop();
    blocking.stop();
    runtime.join();
    blocking.join();
  }

  // The configuration of the fixture's cores: the default permission limit, the name "test
  // device", no state folder.
  static CoreConfig test_config() {
    CoreConfig config;
    config.allowed_permissions = default_allowed_permissions();
    config.device_info.set_device_name("test device");
    return config;
  }

  // A core with `config` and `timings` on the fixture's pools.
  CoreWithChannels make_core(CoreTimings timings, CoreConfig config = test_config()) {
    return make_test_core_shared(runtime.get_executor(), blocking.get_executor(), std::move(config),
                                 timings);
  }

  // Replaces the fixture's core by one with `timings` and `config` (a state folder, say).
  void reset_core(CoreTimings timings, CoreConfig config = test_config()) {
    core.shared->stop_flag->send(true);
    core = make_core(timings, std::move(config));
  }

  // Runs `task` on the runtime and waits for its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    auto future =
        asio::co_spawn(runtime.get_executor(), wrapped(std::move(task)), asio::use_future);
    if (future.wait_for(kWaitLimit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    return std::move(*future.get());
  }

  // The next event within `limit`; none when nothing came.
  std::optional<EngineEvent> next_event(std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto event = core.events.try_receive()) return event;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Every event queued now, in order.
  std::vector<EngineEvent> queued_events() {
    std::vector<EngineEvent> events;
    while (auto event = core.events.try_receive()) events.push_back(std::move(*event));
    return events;
  }

  template <class Condition>
  static bool eventually(Condition condition, std::chrono::milliseconds limit = kWaitLimit) {
    return testing::eventually(std::move(condition), limit);
  }

  asio::thread_pool runtime{4};
  asio::thread_pool blocking{2};
  CoreWithChannels core{make_core({})};
};

// The text of a OneTimePasswordChanged event; none for any other event.
inline std::optional<std::string> changed_password(const EngineEvent& event) {
  if (const auto* changed = std::get_if<EngineEvent::OneTimePasswordChanged>(&event.value)) {
    return changed->text;
  }
  return std::nullopt;
}

}  // namespace velm::core::testing
