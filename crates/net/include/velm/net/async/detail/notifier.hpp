// Wake-up flag under the channel, watch and one-shot primitives.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velm::net::detail {

// Throws operation_aborted when the calling task has been cancelled. Every primitive calls it
// after waking and before taking a value, so a wait cancelled by a select that another branch
// won never consumes anything.
inline asio::awaitable<void> throw_if_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
}

// A level-triggered flag awaited by one task at a time. notify() may be called from any thread
// and never blocks; a notify with nobody waiting is kept for the next wait(), several collapse
// into one. wait() honours per-operation cancellation (throws operation_aborted).
class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& executor)
      : channel_(std::make_shared<Channel>(executor, 1)) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void notify() {
    // Dispatched, not sent in place: while an io_context is being destroyed, asio abandons the
    // channel's pending receive without resetting the channel's state, and a sender released by
    // the destruction of that very wait would then complete a receive that is gone. From a
    // thread that is not running the executor (the destructor's among them) the send is posted,
    // and a post during destruction is dropped instead of run. On the executor's own threads it
    // runs at once. A full buffer means a wake-up is already pending.
    asio::dispatch(channel_->get_executor(),
                   [channel = channel_] { (void)channel->try_send(asio::error_code{}, true); });
  }

  // The receive itself is not bound to the caller's cancellation slot: asio's channel would
  // then clear that slot from whichever thread calls notify(), racing with a cancellation
  // emitted on the waiter's strand. Instead the waiter's own handler, which runs where the
  // cancellation is emitted, wakes the receive through the thread-safe channel; the handler is
  // installed and removed by the waiting coroutine, so neither races with an emit. A wake-up
  // left behind by a cancellation is spurious, and every waiter rechecks its condition.
  asio::awaitable<void> wait() {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = state.slot();
    bool cancelled = false;
    if (slot.is_connected()) {
      slot.assign([this, &cancelled](asio::cancellation_type) {
        cancelled = true;
        notify();
      });
    }
    auto [ec, ignored] = co_await channel_->async_receive(asio::bind_cancellation_slot(
        asio::cancellation_slot(), asio::experimental::as_tuple(asio::use_awaitable)));
    if (slot.is_connected()) slot.clear();
    if (ec || cancelled) throw asio::system_error(asio::error::operation_aborted);
  }

 private:
  // The concurrent channel carries the thread-safety and the cancellation of the wait. The bool
  // payload is a placeholder: asio 1.22 cannot instantiate a void(error_code) channel.
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  std::shared_ptr<Channel> channel_;
};

}  // namespace velm::net::detail
