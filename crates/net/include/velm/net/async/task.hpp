// Spawning coroutine tasks that can be aborted and joined.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace velm::net {

// How a task ended.
enum class TaskOutcome {
  Completed,  // returned normally (also when it caught its own cancellation)
  Aborted,    // ended by operation_aborted, i.e. by abort() or an enclosing cancellation
  Failed,     // ended by any other exception, kept in TaskHandle::failure()
};

// Handle of a spawned task. Copies refer to the same task; dropping every handle detaches the
// task (it keeps running). All members are safe from any thread.
class TaskHandle {
 public:
  // Requests terminal cancellation: the task's pending wait throws operation_aborted and so
  // does every later wait. Does nothing once the task has ended.
  void abort() const;

  // Waits until the task has ended; cancelling the join leaves the task running.
  asio::awaitable<TaskOutcome> join() const;

  // The outcome once the task has ended; nullopt while it runs.
  std::optional<TaskOutcome> outcome() const;

  // The exception of a Failed task; null otherwise.
  std::exception_ptr failure() const;

  struct State;

 private:
  friend TaskHandle spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task);
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// Starts `task` on a new strand of `executor`, so the task's own steps never run concurrently
// and abort() can be delivered from any thread.
TaskHandle spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task);

// Aborts its task when destroyed: a task whose lifetime is bound to a scope.
class ScopedTask {
 public:
  explicit ScopedTask(TaskHandle handle) : handle_(std::move(handle)) {}
  // The moved-from guard holds no task (a moved optional stays engaged with an empty handle).
  ScopedTask(ScopedTask&& other) noexcept : handle_(std::exchange(other.handle_, std::nullopt)) {}
  ScopedTask& operator=(ScopedTask&&) = delete;
  ScopedTask(const ScopedTask&) = delete;
  ~ScopedTask() {
    if (handle_) handle_->abort();
  }
  const TaskHandle& handle() const { return *handle_; }

 private:
  std::optional<TaskHandle> handle_;
};

}  // namespace velm::net
