// A scripted relay on 127.0.0.1 for relay-binding tests: it records every RelayBind it gets
// and sends the replies a script chooses, from its own address or from a second socket.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/loopback_peer.hpp"
#include "velm/proto/control_datagram.pb.h"
#include "velm/proto/demux.hpp"

namespace velm::core::testing {

class FakeRelay {
 public:
  using Clock = std::chrono::steady_clock;

  struct Reply {
    uint64_t nonce = 0;
    int32_t status = 0;
    bool from_elsewhere = false;                // sent from a second socket, not the relay's
    std::chrono::milliseconds delay_before{0};  // waited before this reply is sent
  };
  struct Request {
    Clock::time_point arrived;
    asio::ip::udp::endpoint from;
    proto::RelayBind bind;
  };
  // The replies to request number `index` (from 0); nonces of earlier requests are in
  // `requests`.
  using Script =
      std::function<std::vector<Reply>(std::size_t index, const std::vector<Request>& requests)>;

  // Answers every request with `status` at once.
  static Script always(int32_t status) {
    return [status](std::size_t, const std::vector<Request>& requests) {
      return std::vector<Reply>{{.nonce = requests.back().bind.nonce(), .status = status}};
    };
  }
  // Answers request i with statuses[i] at once; silent past the end.
  static Script in_turn(std::vector<int32_t> statuses) {
    return [statuses](std::size_t index, const std::vector<Request>& requests) {
      if (index >= statuses.size()) return std::vector<Reply>{};
      return std::vector<Reply>{{.nonce = requests.back().bind.nonce(), .status = statuses[index]}};
    };
  }
  static Script silent() {
    return [](std::size_t, const std::vector<Request>&) { return std::vector<Reply>{}; };
  }

  explicit FakeRelay(Script script) : script_(std::move(script)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeRelay() {
    stop_ = true;
    thread_.join();
  }
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  asio::ip::udp::endpoint address() const { return socket_.address(); }
  asio::ip::udp::endpoint elsewhere_address() const { return elsewhere_.address(); }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // When each reply left, in sending order.
  std::vector<Clock::time_point> reply_times() const {
    std::lock_guard lock(mutex_);
    return reply_times_;
  }
  // Datagrams that were not a RelayBind control datagram.
  std::size_t other_datagrams() const { return other_; }

 private:
  void serve() {
    while (!stop_) {
      auto got = socket_.receive(std::chrono::milliseconds(5));
      if (!got) continue;
      const Clock::time_point arrived = Clock::now();
      auto packet = proto::decode_relay_datagram(got->bytes);
      if (!packet || !packet->has_relaybind()) {
        ++other_;
        continue;
      }
      std::vector<Request> seen;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(Request{arrived, got->from, packet->relaybind()});
        seen = requests_;
      }
      for (const Reply& reply : script_(seen.size() - 1, seen)) {
        if (reply.delay_before.count() > 0) std::this_thread::sleep_for(reply.delay_before);
        proto::RelayPacket answer;
        answer.mutable_relaybindresult()->set_nonce(reply.nonce);
        answer.mutable_relaybindresult()->set_status(
            static_cast<proto::RelayBindStatus::Value>(reply.status));
        std::array<uint8_t, proto::kRelayDatagramBufferSize> out{};
        const std::size_t n = proto::encode_relay_datagram(answer, out).value();
        {
          std::lock_guard lock(mutex_);
          reply_times_.push_back(Clock::now());
        }
        (reply.from_elsewhere ? elsewhere_ : socket_).send(std::span(out.data(), n), got->from);
      }
    }
  }

  const Script script_;
  LoopbackPeer socket_, elsewhere_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> other_{0};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;               // guarded by mutex_
  std::vector<Clock::time_point> reply_times_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace velm::core::testing
