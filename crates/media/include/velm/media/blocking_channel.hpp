// An unbounded channel between two plain threads: a sender that never waits and a receiver
// that blocks. Dropping the sender closes it; the receiver then still takes what was sent
// before it sees the close. Dropping the receiver makes later sends fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velm::media {

namespace channel_detail {

template <class T>
struct Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;         // guarded by mutex
  bool sender_alive = true;    // guarded by mutex
  bool receiver_alive = true;  // guarded by mutex
};

}  // namespace channel_detail

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<channel_detail::Shared<T>> shared)
      : shared_(std::move(shared)) {}
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~ChannelSender() { close(); }

  // Queues `value` without waiting; false (value dropped) when the receiver is gone.
  bool send(T value) {
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->receiver_alive) return false;
      shared_->queue.push_back(std::move(value));
    }
    shared_->ready.notify_one();
    return true;
  }

  // True while the receiver exists.
  bool receiver_alive() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receiver_alive;
  }

 private:
  void close() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->sender_alive = false;
    }
    shared_->ready.notify_all();
    shared_.reset();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<channel_detail::Shared<T>> shared)
      : shared_(std::move(shared)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~ChannelReceiver() { close(); }

  // The oldest value, waiting as long as it takes; none once the sender is gone and every
  // value sent before has been taken.
  std::optional<T> receive() {
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait(lock, [&] { return !shared_->queue.empty() || !shared_->sender_alive; });
    return pop_locked();
  }

  // As `receive`, waiting at most `wait`; none also on time-out (`closed` tells which).
  std::optional<T> receive_for(std::chrono::nanoseconds wait) {
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait_for(lock, wait,
                            [&] { return !shared_->queue.empty() || !shared_->sender_alive; });
    return pop_locked();
  }

  // The oldest value without waiting, or none.
  std::optional<T> try_receive() {
    std::lock_guard lock(shared_->mutex);
    return pop_locked();
  }

  // True when the sender is gone and nothing is left to take.
  bool closed() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->sender_alive && shared_->queue.empty();
  }

 private:
  std::optional<T> pop_locked() {
    if (shared_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(shared_->queue.front()));
    shared_->queue.pop_front();
    return value;
  }

  void close() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_alive = false;
    shared_->queue.clear();
    // The shared state lives on in the sender until it is dropped.
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

// A new open channel.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_blocking_channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  return {ChannelSender<T>(shared), ChannelReceiver<T>(shared)};
}

}  // namespace velm::media
