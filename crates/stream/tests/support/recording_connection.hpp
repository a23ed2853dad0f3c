// A session connection that forwards to another (an in-memory one) and keeps a copy of every
// datagram sent through it, with a datagram size and send failures the test sets.
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "velm/core/session/session_connection.hpp"

namespace velm::stream::testing {

class RecordingConnection final : public core::SessionConnection {
 public:
  explicit RecordingConnection(core::SharedSessionConnection inner) : inner_(std::move(inner)) {}

  // The size max_datagram_size() reports (none: the connection knows none).
  void set_max_datagram_size(std::optional<size_t> size) {
    std::lock_guard lock(mutex_);
    max_datagram_size_ = size;
  }
  // While set, every send fails (ConnectionLost) and nothing is recorded.
  void set_failing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
  }
  // Every datagram sent so far, in order; the list is emptied.
  std::vector<std::vector<uint8_t>> take_sent() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
  }

  velm::expected<void, net::SendDatagramError> send_datagram(
      std::span<const uint8_t> bytes) override {
    {
      std::lock_guard lock(mutex_);
      if (failing_) return velm::unexpected(net::SendDatagramError::ConnectionLost);
      sent_.emplace_back(bytes.begin(), bytes.end());
    }
    return inner_->send_datagram(bytes);
  }
  std::optional<size_t> max_datagram_size() const override {
    std::lock_guard lock(mutex_);
    return max_datagram_size_;
  }

  asio::awaitable<velm::expected<core::SessionStream, net::ConnectionError>> accept_stream()
      override {
    return inner_->accept_stream();
  }
  asio::awaitable<velm::expected<core::SessionStream, net::ConnectionError>> open_stream()
      override {
    return inner_->open_stream();
  }
  asio::awaitable<velm::expected<net::Key32, net::QuicSetupError>> export_tls_binding(
      std::string_view label) override {
    return inner_->export_tls_binding(label);
  }
  net::UdpEndpoint remote_address() const override { return inner_->remote_address(); }
  std::optional<net::PublicKey> peer_identity_key() const override {
    return inner_->peer_identity_key();
  }
  void close(uint64_t code, std::string_view reason) override { inner_->close(code, reason); }
  asio::awaitable<net::ConnectionError> closed() override { return inner_->closed(); }
  std::optional<net::ConnectionError> close_reason() const override {
    return inner_->close_reason();
  }
  net::ConnectionStats stats() const override { return inner_->stats(); }
  std::chrono::microseconds rtt() const override { return inner_->rtt(); }
  asio::awaitable<velm::expected<std::vector<uint8_t>, net::ConnectionError>> read_datagram()
      override {
    return inner_->read_datagram();
  }
  const net::QuicConnection* quic() const override { return nullptr; }

 private:
  core::SharedSessionConnection inner_;
  mutable std::mutex mutex_;
  std::optional<size_t> max_datagram_size_ = 1200;  // guarded by mutex_
  bool failing_ = false;                            // guarded by mutex_
  std::vector<std::vector<uint8_t>> sent_;          // guarded by mutex_
};

}  // namespace velm::stream::testing
