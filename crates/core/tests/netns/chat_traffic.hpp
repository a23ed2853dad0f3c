// Numbered chat messages between two session handles, for tests that show the control stream
// carries every message once and in order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velm/core/session/session_handle.hpp"

namespace velm::core::testing {

// Numbered chat messages queued on one session handle every few milliseconds and read from
// the other end's stream events, to show that the control stream carries on without a gap.
class ChatTraffic {
 public:
  ChatTraffic(std::shared_ptr<SessionHandle> from, std::shared_ptr<SessionHandle> to)
      : from_(std::move(from)), to_(std::move(to)) {
    auto events = take_stream_events(*to_);
    if (!events) {
      ADD_FAILURE() << "the stream events were taken already";
      return;
    }
    receiver_.emplace(std::move(*events));
    sender_ = std::thread([this] { send_loop(); });
    reader_ = std::thread([this] { read_loop(); });
  }
  ~ChatTraffic() {
    stop_sending();
    reading_ = false;
    if (reader_.joinable()) reader_.join();
  }
  ChatTraffic(const ChatTraffic&) = delete;
  ChatTraffic& operator=(const ChatTraffic&) = delete;

  void stop_sending() {
    sending_ = false;
    if (sender_.joinable()) sender_.join();
  }

  uint64_t sent() const { return sent_; }

  // Waits until everything sent has arrived; the IDs that arrived, in arrival order.
  std::vector<uint64_t> received(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (received_.size() >= sent_ || std::chrono::steady_clock::now() >= deadline)
          return received_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  void send_loop() {
    while (sending_) {
      proto::ControlMessage message;
      message.mutable_chatmessage()->set_message_id(sent_ + 1);
      message.mutable_chatmessage()->set_text("tick");
      if (!queue_control_message(*from_, std::move(message))) {
        ADD_FAILURE() << "the session stopped taking messages after " << sent_;
        return;
      }
      ++sent_;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void read_loop() {
    while (reading_) {
      while (auto message = receiver_->try_receive()) {
        if (!message->has_chatmessage()) continue;
        std::lock_guard lock(mutex_);
        received_.push_back(message->chatmessage().message_id());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::shared_ptr<SessionHandle> from_;
  std::shared_ptr<SessionHandle> to_;
  std::optional<net::UnboundedReceiver<proto::ControlMessage>> receiver_;
  std::atomic<bool> sending_{true};
  std::atomic<bool> reading_{true};
  std::atomic<uint64_t> sent_{0};
  std::mutex mutex_;
  std::vector<uint64_t> received_;  // guarded by mutex_
  std::thread sender_;
  std::thread reader_;
};

// 1, 2, ..., n.
inline std::vector<uint64_t> one_to(uint64_t n) {
  std::vector<uint64_t> ids;
  for (uint64_t i = 1; i <= n; ++i) ids.push_back(i);
  return ids;
}

}  // namespace velm::core::testing
