// Unbounded multi-producer, single-consumer channel for coroutine tasks.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "velm/net/detail/notifier.hpp"

namespace velm::net {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(const asio::any_io_executor& executor) : notifier(executor) {}

  std::mutex mutex;
  std::deque<T> queue;        // guarded by mutex
  std::size_t senders = 1;    // guarded by mutex; live sender copies
  bool closed = false;        // guarded by mutex; close() was called
  bool receiver_open = true;  // guarded by mutex
  Notifier notifier;
};

}  // namespace detail

template <class T>
class UnboundedSender;
template <class T>
class UnboundedReceiver;
template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel(
    const asio::any_io_executor& executor);

// Sending end. Copies share the channel; the channel closes when the last copy is destroyed
// or close() is called on any of them. All members are safe from any thread.
template <class T>
class UnboundedSender {
 public:
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  UnboundedSender(UnboundedSender&& other) noexcept = default;
  UnboundedSender& operator=(UnboundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~UnboundedSender() { release(); }

  // Queues the value without waiting. False (value dropped) when the receiver is gone or
  // the channel was closed.
  bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_open || state_->closed) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->notifier.notify();
    return true;
  }

  // Ends the channel for every sender: the receiver drains what is queued, then sees the end.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->notifier.notify();
  }

  // True when the receiver has been destroyed (later sends are dropped).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open || state_->closed;
  }

 private:
  friend std::pair<UnboundedSender, UnboundedReceiver<T>> make_unbounded_channel<T>(
      const asio::any_io_executor& executor);

  explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->notifier.notify();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Receiving end, used by one task at a time. Destroying it drops every queued value and makes
// later sends fail.
template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  UnboundedReceiver(const UnboundedReceiver&) = delete;
  ~UnboundedReceiver() {
    if (!state_) return;
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_open = false;
    dropped.swap(state_->queue);
  }

  // The next value in send order, or nullopt once every sender is gone and the queue is empty.
  // Cancellation throws operation_aborted and consumes nothing.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      co_await detail::throw_if_cancelled();
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
          std::optional<T> value(std::move(state_->queue.front()));
          state_->queue.pop_front();
          co_return value;
        }
        if (state_->senders == 0 || state_->closed) co_return std::nullopt;
      }
      co_await state_->notifier.wait();
    }
  }

  // The next value if one is queued; never waits.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }

  // Number of queued values (a snapshot; senders may add more at once).
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  friend std::pair<UnboundedSender<T>, UnboundedReceiver> make_unbounded_channel<T>(
      const asio::any_io_executor& executor);

  explicit UnboundedReceiver(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel; the receiver's waits are dispatched through `executor`'s execution context,
// which must outlive both ends.
template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel(
    const asio::any_io_executor& executor) {
  auto state = std::make_shared<detail::ChannelState<T>>(executor);
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace velm::net
