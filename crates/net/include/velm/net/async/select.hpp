// Wait for the first of several awaitables; the others are cancelled.
//
// Kept instead of asio 1.22's awaitable_operators `||` (experimental/parallel_group), which the
// core's multi-threaded runtime cannot use safely: parallel_group starts each branch with
// co_spawn inline inside the caller's resumption, and the first branch to finish emits the
// others' cancellation signals directly from its own completion, on whatever thread that runs,
// while a losing branch may be running on another thread of the pool (a cancellation slot is
// not thread-safe), so its cancellation could surface as an exception in the caller. It also
// rethrows a failure as multiple_exceptions instead of the branch's own exception. Here every
// branch starts from a handler on one strand and all cancellation is emitted on that strand.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "velm/net/async/detail/notifier.hpp"

namespace velm::net {

namespace detail {

// Every branch runs as a coroutine returning nothing; its value goes into the shared state.
template <class>
using BranchFrame = asio::awaitable<void>;

template <class T>
using SelectAlternative = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class... T>
struct SelectState {
  explicit SelectState(const asio::any_io_executor& parent)
      : strand(asio::make_strand(parent)), all_done(parent) {}

  void cancel_others(std::size_t winner) {
    for (std::size_t i = 0; i < signals.size(); ++i) {
      if (i == winner) continue;
      cancel_requested[i] = true;
      signals[i].emit(asio::cancellation_type::terminal);
    }
  }

  asio::strand<asio::any_io_executor> strand;
  // Everything below except `finished` is touched on `strand` only, and read by the parent
  // after `finished` reached the branch count.
  std::array<asio::cancellation_signal, sizeof...(T)> signals;
  // A branch can win while a later one is not spawned yet (co_spawn may run a branch inline),
  // when a signal has no listener; the flag stops such a branch before it starts.
  std::array<bool, sizeof...(T)> cancel_requested{};
  std::optional<std::variant<SelectAlternative<T>...>> result;
  std::exception_ptr first_error;
  std::atomic<std::size_t> finished{0};
  Notifier all_done;
};

// Runs one branch. The winner is decided in the same step in which its value arrives and the
// others are cancelled at once, so a losing branch that checks its cancellation before taking
// a value (as every primitive here does) never consumes one.
template <std::size_t I, class State, class T>
asio::awaitable<void> run_select_branch(std::shared_ptr<State> state, asio::awaitable<T> branch) {
  try {
    if (state->cancel_requested[I]) throw asio::system_error(asio::error::operation_aborted);
    if constexpr (std::is_void_v<T>) {
      co_await std::move(branch);
      if (!state->result) {
        state->result.emplace(std::in_place_index<I>);
        state->cancel_others(I);
      }
    } else {
      T value = co_await std::move(branch);
      if (!state->result) {
        state->result.emplace(std::in_place_index<I>, std::move(value));
        state->cancel_others(I);
      }
    }
  } catch (...) {
    if (!state->first_error) state->first_error = std::current_exception();
  }
}

}  // namespace detail

// Runs the branches concurrently on one new strand; the first to complete without an exception
// wins and the others receive terminal cancellation at once. select returns only after every
// branch has finished, so a branch must honour cancellation; the primitives of this crate do
// and lose nothing when they lose. A branch that completes anyway has its value dropped.
//
// Result: a std::variant with one alternative per branch, in order (std::monostate for void).
// If every branch throws, the first exception is rethrown. Cancelling the select cancels every
// branch, waits for them, and then returns a value that a branch had already produced, or
// throws operation_aborted.
template <class... T>
requires(sizeof...(T) >= 2) asio::awaitable<std::variant<detail::SelectAlternative<T>...>> select(
    asio::awaitable<T>... branches) {
  using State = detail::SelectState<T...>;
  auto state = std::make_shared<State>(co_await asio::this_coro::executor);

  // The branches start from a handler on their strand, not from inside this coroutine: co_spawn
  // runs a new coroutine's first steps inline, and started inside this coroutine's resumption
  // (asio 1.22, under load) a branch's cancellation could surface as an exception in the caller
  // although a branch had won.
  using Frames = std::tuple<detail::BranchFrame<T>...>;
  auto frames = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::make_shared<Frames>(detail::run_select_branch<I>(state, std::move(branches))...);
  }
  (std::index_sequence_for<T...>{});
  asio::post(state->strand, [state, frames] {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (asio::co_spawn(state->strand, std::move(std::get<I>(*frames)),
                      asio::bind_cancellation_slot(state->signals[I].slot(),
                                                   [state](const std::exception_ptr&) {
                                                     if (++state->finished == sizeof...(T)) {
                                                       state->all_done.notify();
                                                     }
                                                   })),
       ...);
    }
    (std::index_sequence_for<T...>{});
  });

  bool cancelled = false;
  try {
    co_await state->all_done.wait();
  } catch (const asio::system_error&) {
    cancelled = true;
  }
  if (cancelled) {
    asio::post(state->strand, [state] { state->cancel_others(sizeof...(T)); });
    // The branches may still hold references into the caller's frame: wait for them even
    // though this task is being cancelled.
    co_await asio::this_coro::throw_if_cancelled(false);
    while (state->finished.load() != sizeof...(T)) {
      try {
        co_await state->all_done.wait();
      } catch (const asio::system_error&) {
      }
    }
    co_await asio::this_coro::throw_if_cancelled(true);
  }
  if (state->result) co_return std::move(*state->result);
  if (cancelled || !state->first_error) throw asio::system_error(asio::error::operation_aborted);
  std::rethrow_exception(state->first_error);
}

}  // namespace velm::net
