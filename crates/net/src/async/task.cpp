#include "velm/net/async/task.hpp"

#include <mutex>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>

#include "velm/net/async/watch.hpp"

namespace velm::net {

struct TaskHandle::State {
  explicit State(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)),
        done(make_watch<std::optional<TaskOutcome>>(executor, std::nullopt).first) {}

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // only touched on `strand`
  WatchSender<std::optional<TaskOutcome>> done;
  std::mutex mutex;
  std::exception_ptr failure;  // guarded by mutex
};

void TaskHandle::abort() const {
  asio::post(state_->strand,
             [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<TaskOutcome> TaskHandle::join() const {
  WatchReceiver<std::optional<TaskOutcome>> done = state_->done.subscribe();
  auto outcome = co_await done.wait_for([](const auto& value) { return value.has_value(); });
  // The sender lives in the state this handle holds, so the watch cannot close first.
  co_return **outcome;
}

std::optional<TaskOutcome> TaskHandle::outcome() const { return state_->done.borrow(); }

std::exception_ptr TaskHandle::failure() const {
  std::lock_guard lock(state_->mutex);
  return state_->failure;
}

namespace {

TaskOutcome classify(const std::exception_ptr& error) {
  if (!error) return TaskOutcome::Completed;
  try {
    std::rethrow_exception(error);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return TaskOutcome::Aborted;
  } catch (...) {
  }
  return TaskOutcome::Failed;
}

}  // namespace

TaskHandle spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto state = std::make_shared<TaskHandle::State>(executor);
  asio::co_spawn(
      state->strand, std::move(task),
      asio::bind_cancellation_slot(state->signal.slot(), [state](const std::exception_ptr& error) {
        // The handler left in the slot would forward a later abort() into the ended task's
        // freed cancellation state; this completion runs on the strand, as abort's emit does.
        state->signal.slot().clear();
        TaskOutcome outcome = classify(error);
        if (outcome == TaskOutcome::Failed) {
          std::lock_guard lock(state->mutex);
          state->failure = error;
        }
        state->done.send(outcome);
      }));
  return TaskHandle(std::move(state));
}

}  // namespace velm::net
