// Awaiting a task that runs on another strand, with cancellation delivered on that strand.
#pragma once

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velm::net::detail {

// Relays the caller's cancellation into a task on `strand`. Touched on `strand` only.
struct StrandCancellation {
  asio::cancellation_signal signal;
  bool task_ended = false;  // a late cancellation must not reach the ended task's state
};

template <class T>
asio::awaitable<T> run_marking_end(std::shared_ptr<StrandCancellation> relay,
                                   asio::awaitable<T> task) {
  struct MarkEnd {
    StrandCancellation& relay;
    ~MarkEnd() { relay.task_ended = true; }
  } mark{*relay};
  co_return co_await std::move(task);
}

// Runs `task` on `strand` and returns its result or rethrows its exception. A cancellation of
// the caller (emitted on the caller's strand, as for every wait here) is handed to the task on
// `strand`. A bare co_spawn would deliver it on the caller's strand, concurrently with the
// task's own steps, while the waits inside the task install and remove their cancellation
// handlers assuming no emit runs beside them. Throws operation_aborted at once if the caller
// is already cancelled.
template <class T>
requires(!std::is_void_v<T>) asio::awaitable<T> run_on_strand(
    asio::strand<asio::any_io_executor> strand, asio::awaitable<T> task) {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
  auto relay = std::make_shared<StrandCancellation>();
  asio::cancellation_slot slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([strand, relay](asio::cancellation_type type) {
      asio::dispatch(strand, [relay, type] {
        if (!relay->task_ended) relay->signal.emit(type);
      });
    });
  }
  auto [error, value] = co_await asio::co_spawn(
      strand, run_marking_end(relay, std::move(task)),
      asio::bind_cancellation_slot(relay->signal.slot(),
                                   asio::experimental::as_tuple(asio::use_awaitable)));
  if (slot.is_connected()) slot.clear();
  if (error) std::rethrow_exception(error);
  co_return std::move(value);
}

}  // namespace velm::net::detail
