// Watch value: one sender publishes the latest value, any number of receivers observe changes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "velm/net/async/detail/notifier.hpp"

namespace velm::net {

namespace detail {

template <class T>
struct WatchState {
  WatchState(const asio::any_io_executor& ex, T initial)
      : executor(ex), value(std::move(initial)) {}

  void notify_all() {
    for (Notifier* n : waiters) n->notify();
  }

  const asio::any_io_executor executor;
  std::mutex mutex;
  T value;                         // guarded by mutex
  std::uint64_t version = 0;       // guarded by mutex; bumped by every send
  bool sender_alive = true;        // guarded by mutex
  std::vector<Notifier*> waiters;  // guarded by mutex; one per live receiver
};

}  // namespace detail

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(const asio::any_io_executor& executor,
                                                       T initial);

// Observing end. Copies observe independently (each remembers what it has seen). Use one copy
// per task; different copies may live on different threads.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_, other.seen_) {}
  WatchReceiver(WatchReceiver&& other) noexcept = default;
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(notifier_, other.notifier_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    std::erase(state_->waiters, notifier_.get());
  }

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // True when a value was sent that this receiver has not marked seen.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return seen_ != state_->version;
  }

  // Waits for a value not yet seen and marks it seen: true. False once the sender is gone and
  // every value has been seen. Cancellation throws operation_aborted and marks nothing.
  asio::awaitable<bool> changed() {
    for (;;) {
      co_await detail::throw_if_cancelled();
      {
        std::lock_guard lock(state_->mutex);
        if (seen_ != state_->version) {
          seen_ = state_->version;
          co_return true;
        }
        if (!state_->sender_alive) co_return false;
      }
      co_await notifier_->wait();
    }
  }

  // Waits until `pred(value)` holds (checking the current value first) and returns that value;
  // nullopt when the sender goes away first.
  template <class Pred>
  asio::awaitable<std::optional<T>> wait_for(Pred pred) {
    for (;;) {
      T current = borrow_and_update();
      if (pred(current)) co_return current;
      const bool more = co_await changed();
      if (!more) {
        current = borrow();
        if (pred(current)) co_return current;
        co_return std::nullopt;
      }
    }
  }

  // True once the sender is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive;
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver> make_watch<T>(
      const asio::any_io_executor& executor, T initial);

  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)),
        notifier_(std::make_unique<detail::Notifier>(state_->executor)),
        seen_(seen) {
    std::lock_guard lock(state_->mutex);
    state_->waiters.push_back(notifier_.get());
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::unique_ptr<detail::Notifier> notifier_;
  std::uint64_t seen_;
};

// Publishing end (move-only). Destroying it wakes every receiver, whose changed() then reports
// the end. All members are safe from any thread.
template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->notify_all();
  }

  // Replaces the value and wakes every receiver, even when the value is equal to the old one.
  void send(T value) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->notify_all();
  }

  // Changes the value in place under the lock; wakes receivers only when `modify` returns
  // true. `modify` must not touch this watch.
  template <class F>
  bool send_if_modified(F modify) {
    std::lock_guard lock(state_->mutex);
    if (!modify(state_->value)) return false;
    ++state_->version;
    state_->notify_all();
    return true;
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::uint64_t version;
    {
      std::lock_guard lock(state_->mutex);
      version = state_->version;
    }
    return WatchReceiver<T>(state_, version);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

 private:
  friend std::pair<WatchSender, WatchReceiver<T>> make_watch<T>(
      const asio::any_io_executor& executor, T initial);

  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
};

// A watch holding `initial`, which the first receiver has already seen. `executor`'s execution
// context must outlive both ends.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(const asio::any_io_executor& executor,
                                                       T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(executor, std::move(initial));
  WatchReceiver<T> receiver(state, 0);
  return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace velm::net
