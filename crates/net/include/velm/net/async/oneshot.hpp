// One-shot: one value from one sender to one receiver.
#pragma once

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
struct OneshotState {
  explicit OneshotState(const asio::any_io_executor& executor) : notifier(executor) {}

  std::mutex mutex;
  std::optional<T> value;     // guarded by mutex
  bool sender_done = false;   // guarded by mutex; sent or gone
  bool receiver_open = true;  // guarded by mutex
  Notifier notifier;
};

}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot(const asio::any_io_executor& executor);

// Sending end (move-only); safe from any thread. Destroying it unsent closes the one-shot.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  ~OneshotSender() { finish(std::nullopt); }

  // Delivers the value and uses the sender up. False (value dropped) when the receiver is gone
  // or a value was already sent.
  bool send(T value) { return finish(std::optional<T>(std::move(value))); }

  // True when the receiver is gone, so a send would be dropped.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
  }

 private:
  friend std::pair<OneshotSender, OneshotReceiver<T>> make_oneshot<T>(
      const asio::any_io_executor& executor);

  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  bool finish(std::optional<T> value) {
    if (!state_) return false;
    bool delivered = false;
    {
      std::lock_guard lock(state_->mutex);
      if (value && state_->receiver_open) {
        state_->value = std::move(value);
        delivered = true;
      }
      state_->sender_done = true;
    }
    state_->notifier.notify();
    state_.reset();
    return delivered;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

// Receiving end (move-only), used by one task at a time.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (!state_) return;
    std::optional<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_open = false;
    dropped.swap(state_->value);
  }

  // The value; nullopt when the sender went away without sending, or the value was already
  // taken. Cancellation throws operation_aborted and leaves the value in place.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      co_await detail::throw_if_cancelled();
      {
        std::lock_guard lock(state_->mutex);
        if (state_->sender_done) {
          std::optional<T> value;
          value.swap(state_->value);
          co_return value;
        }
      }
      co_await state_->notifier.wait();
    }
  }

  // The value if it has arrived; never waits.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    std::optional<T> value;
    value.swap(state_->value);
    return value;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver> make_oneshot<T>(
      const asio::any_io_executor& executor);

  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::OneshotState<T>> state_;
};

// A new one-shot; `executor`'s execution context must outlive both ends.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot(
    const asio::any_io_executor& executor) {
  auto state = std::make_shared<detail::OneshotState<T>>(executor);
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace velm::net
