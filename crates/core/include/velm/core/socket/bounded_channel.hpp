// Bounded multi-producer, single-consumer channel whose senders never wait: a full channel
// drops the offered value. Used where a slow consumer must never stall a producer (the shared
// socket's router queue, a session's PathEvent channel).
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

namespace velm::core {

namespace detail {

template <class T>
struct BoundedState {
  BoundedState(const asio::any_io_executor& executor, std::size_t cap)
      : capacity(cap), notifier(executor) {}

  const std::size_t capacity;
  std::mutex mutex;
  std::deque<T> queue;        // guarded by mutex
  std::size_t senders = 1;    // guarded by mutex; live sender copies
  bool closed = false;        // guarded by mutex; close() was called
  bool receiver_open = true;  // guarded by mutex
  net::detail::Notifier notifier;
};

}  // namespace detail

// Why try_send did not queue a value.
enum class TrySendError {
  Full,    // the channel holds `capacity` values
  Closed,  // the receiver is gone or the channel was closed
};

template <class T>
class BoundedSender;
template <class T>
class BoundedReceiver;
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(
    const asio::any_io_executor& executor, std::size_t capacity);

// Sending end. Copies share the channel, which ends for the receiver when the last copy is
// destroyed or close() is called on any of them. Every member is safe from any thread.
template <class T>
class BoundedSender {
 public:
  BoundedSender(const BoundedSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  BoundedSender(BoundedSender&& other) noexcept = default;
  BoundedSender& operator=(BoundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BoundedSender() { release(); }

  // Queues the value without waiting; on failure the value is dropped and the reason returned.
  std::optional<TrySendError> try_send(T value) {
    if (!state_) return TrySendError::Closed;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_open || state_->closed) return TrySendError::Closed;
      if (state_->queue.size() >= state_->capacity) return TrySendError::Full;
      state_->queue.push_back(std::move(value));
    }
    state_->notifier.notify();
    return std::nullopt;
  }

  // Ends the channel for every sender; the receiver drains what is queued, then sees the end.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->notifier.notify();
  }

 private:
  friend std::pair<BoundedSender, BoundedReceiver<T>> make_bounded_channel<T>(
      const asio::any_io_executor& executor, std::size_t capacity);

  explicit BoundedSender(std::shared_ptr<detail::BoundedState<T>> state)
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

  std::shared_ptr<detail::BoundedState<T>> state_;
};

// Receiving end, used by one task at a time. Destroying it drops what is queued and makes
// later sends fail with Closed.
template <class T>
class BoundedReceiver {
 public:
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  BoundedReceiver(const BoundedReceiver&) = delete;
  ~BoundedReceiver() {
    if (!state_) return;
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_open = false;
    dropped.swap(state_->queue);
  }

  // The next value in send order; nullopt once every sender is gone (or one closed the
  // channel) and the queue is empty. Cancellation throws operation_aborted and takes nothing.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      co_await net::detail::throw_if_cancelled();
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

  // True once every sender is gone or the channel was closed (values may still be queued).
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 || state_->closed;
  }

  // Number of queued values (a snapshot).
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  friend std::pair<BoundedSender<T>, BoundedReceiver> make_bounded_channel<T>(
      const asio::any_io_executor& executor, std::size_t capacity);

  explicit BoundedReceiver(std::shared_ptr<detail::BoundedState<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::BoundedState<T>> state_;
};

// A new channel holding at most `capacity` values; `executor`'s context must outlive both ends.
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(
    const asio::any_io_executor& executor, std::size_t capacity) {
  auto state = std::make_shared<detail::BoundedState<T>>(executor, capacity);
  return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace velm::core
