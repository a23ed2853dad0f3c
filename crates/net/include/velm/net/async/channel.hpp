// Multi-producer, single-consumer channel for coroutine tasks. Senders never wait: an
// unbounded channel takes every value, a bounded one drops what arrives while it is full
// (for queues where a slow consumer must never stall a producer). A plain thread outside the
// runtime (the viewer loop) may receive too, with try_receive and a bounded blocking wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "velm/net/async/detail/notifier.hpp"

namespace velm::net {

namespace detail {

template <class T>
struct ChannelState {
  ChannelState(const asio::any_io_executor& executor, std::size_t cap)
      : capacity(cap), notifier(executor) {}

  const std::size_t capacity;

  std::mutex mutex;
  std::deque<T> queue;        // guarded by mutex
  std::size_t senders = 1;    // guarded by mutex; live sender copies
  bool closed = false;        // guarded by mutex; close() was called
  bool receiver_open = true;  // guarded by mutex
  // Wakes a plain thread in receive_blocking_for on every queued value and on the end.
  std::condition_variable ready;
  Notifier notifier;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel(const asio::any_io_executor& executor);
template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(const asio::any_io_executor& executor,
                                                       std::size_t capacity);

// Why try_send did not queue a value.
enum class TrySendError {
  Full,    // a bounded channel holds `capacity` values
  Closed,  // the receiver is gone or the channel was closed
};

// The postponed wake-up of a channel's receiver after Sender::send_deferred: released (by
// release() or destruction) it wakes the receiver, once. Empty when nothing was queued.
// Move-only; safe to release from any thread.
class DeferredWake {
 public:
  DeferredWake() = default;
  explicit DeferredWake(std::shared_ptr<detail::Notifier> notifier)
      : notifier_(std::move(notifier)) {}
  DeferredWake(DeferredWake&&) noexcept = default;
  DeferredWake& operator=(DeferredWake other) noexcept {
    std::swap(notifier_, other.notifier_);
    return *this;
  }
  DeferredWake(const DeferredWake&) = delete;
  ~DeferredWake() { release(); }

  // Wakes the receiver now if a wake-up is still pending.
  void release() {
    if (auto notifier = std::move(notifier_)) notifier->notify();
  }

  // True while a wake-up is pending.
  bool pending() const { return notifier_ != nullptr; }

 private:
  std::shared_ptr<detail::Notifier> notifier_;
};

// Sending end. Copies share the channel; the channel closes when the last copy is destroyed
// or close() is called on any of them. All members are safe from any thread.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value without waiting. False (value dropped) when the receiver is gone, the
  // channel was closed or a bounded channel is full.
  bool send(T value) { return !try_send(std::move(value)).has_value(); }

  // As send, saying why a value was dropped.
  std::optional<TrySendError> try_send(T value) {
    if (auto refused = push(std::move(value))) return refused;
    state_->notifier.notify();
    return std::nullopt;
  }

  // As send, but the value is only queued: the receiver is woken when the returned wake-up is
  // released. A caller that publishes other state under a lock of its own queues inside the
  // lock and releases the wake-up after it, since the wake-up may resume the receiving task in
  // place on this thread. A try_receive sees the value at once. Empty when the value was dropped.
  [[nodiscard]] DeferredWake send_deferred(T value) {
    if (push(std::move(value))) return DeferredWake();
    return DeferredWake(std::shared_ptr<detail::Notifier>(state_, &state_->notifier));
  }

  // Ends the channel for every sender: the receiver drains what is queued, then sees the end.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      state_->ready.notify_all();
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
  friend std::pair<Sender, Receiver<T>> make_unbounded_channel<T>(
      const asio::any_io_executor& executor);
  friend std::pair<Sender, Receiver<T>> make_bounded_channel<T>(
      const asio::any_io_executor& executor, std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // Queues the value without waking anyone; why not when it was dropped.
  std::optional<TrySendError> push(T&& value) {
    if (!state_) return TrySendError::Closed;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_open || state_->closed) return TrySendError::Closed;
    if (state_->queue.size() >= state_->capacity) return TrySendError::Full;
    state_->queue.push_back(std::move(value));
    state_->ready.notify_one();
    return std::nullopt;
  }

  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
      if (last) state_->ready.notify_all();
    }
    if (last) state_->notifier.notify();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Receiving end, used by one task at a time. Destroying it drops every queued value and makes
// later sends fail.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() {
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

  // Blocks the calling thread until a value is queued, every sender is gone or the channel was
  // closed, or `timeout` has passed; returns the next value or nullopt (is_closed() tells an
  // end from a timeout). For a plain thread only: on a runtime thread it would stall the tasks
  // of that thread, senders included.
  template <class Rep, class Period>
  std::optional<T> receive_blocking_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout, [this] {
      return !state_->queue.empty() || state_->senders == 0 || state_->closed;
    });
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }

  // True once every sender is gone or the channel was closed (values may still be queued).
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 || state_->closed;
  }

  // Number of queued values (a snapshot; senders may add more at once).
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  friend std::pair<Sender<T>, Receiver> make_unbounded_channel<T>(
      const asio::any_io_executor& executor);
  friend std::pair<Sender<T>, Receiver> make_bounded_channel<T>(
      const asio::any_io_executor& executor, std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel; the receiver's waits are dispatched through `executor`'s execution context,
// which must outlive both ends.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel(const asio::any_io_executor& executor) {
  auto state =
      std::make_shared<detail::ChannelState<T>>(executor, std::numeric_limits<std::size_t>::max());
  return {Sender<T>(state), Receiver<T>(state)};
}

// A new channel that holds at most `capacity` values; senders never wait, a full channel
// drops. The executor's context must outlive both ends.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(const asio::any_io_executor& executor,
                                                       std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(executor, capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
using UnboundedSender = Sender<T>;
template <class T>
using UnboundedReceiver = Receiver<T>;

}  // namespace velm::net
