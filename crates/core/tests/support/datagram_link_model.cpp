#include "support/datagram_link_model.hpp"

#include <fmt/format.h>

#include <utility>

namespace velm::core::testing {

DatagramLinkModel::DatagramLinkModel(DatagramLinkOptions options)
    : options_(options), random_(options.seed) {}

velm::expected<void, net::SendDatagramError> DatagramLinkModel::send(
    std::span<const uint8_t> datagram) {
  if (!options_.datagram_size) {
    ++counts_.refused;
    return velm::unexpected(net::SendDatagramError::UnsupportedByPeer);
  }
  if (datagram.size() > *options_.datagram_size) {
    ++counts_.refused;
    return velm::unexpected(net::SendDatagramError::TooLarge);
  }
  ++counts_.sent;
  ++offered_;
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  // Draw every number on every send, so one knob's setting does not shift the others' draws.
  const bool lose = chance(random_) < options_.loss;
  const bool duplicate = chance(random_) < options_.duplication;
  if (lose) {
    ++counts_.dropped;
  } else {
    std::vector<uint8_t> bytes(datagram.begin(), datagram.end());
    if (duplicate) {
      ++counts_.duplicated;
      hold(bytes);
    }
    hold(std::move(bytes));
  }
  release_due();
  return {};
}

void DatagramLinkModel::hold(std::vector<uint8_t> bytes) {
  uint64_t delay = 0;
  if (options_.reorder_window > 0) {
    delay = std::uniform_int_distribution<uint64_t>(0, options_.reorder_window)(random_);
  }
  held_.push(Held{offered_ + delay, order_++, std::move(bytes)});
}

void DatagramLinkModel::release_due() {
  while (!held_.empty() && held_.top().release_at <= offered_) {
    // priority_queue::top is const; the element is popped right after, so moving is safe.
    delivered_.push_back(std::move(const_cast<Held&>(held_.top()).bytes));
    held_.pop();
    ++counts_.delivered;
  }
}

std::vector<std::vector<uint8_t>> DatagramLinkModel::take_delivered() {
  return std::exchange(delivered_, {});
}

std::vector<std::vector<uint8_t>> DatagramLinkModel::flush() {
  while (!held_.empty()) {
    delivered_.push_back(std::move(const_cast<Held&>(held_.top()).bytes));
    held_.pop();
    ++counts_.delivered;
  }
  return take_delivered();
}

std::string DatagramLinkModel::seed_text() const {
  return fmt::format("datagram link model seed={} loss={} duplication={} reorder_window={} size={}",
                     options_.seed, options_.loss, options_.duplication, options_.reorder_window,
                     options_.datagram_size ? fmt::format("{}", *options_.datagram_size) : "none");
}

DatagramLinkConnection::DatagramLinkConnection(SharedSessionConnection inner,
                                               DatagramLinkOptions options)
    : inner_(std::move(inner)), model_(options) {}

asio::awaitable<velm::expected<SessionStream, net::ConnectionError>>
DatagramLinkConnection::accept_stream() {
  return inner_->accept_stream();
}

asio::awaitable<velm::expected<SessionStream, net::ConnectionError>>
DatagramLinkConnection::open_stream() {
  return inner_->open_stream();
}

asio::awaitable<velm::expected<net::Key32, net::QuicSetupError>>
DatagramLinkConnection::export_tls_binding(std::string_view label) {
  return inner_->export_tls_binding(label);
}

net::UdpEndpoint DatagramLinkConnection::remote_address() const { return inner_->remote_address(); }

std::optional<net::PublicKey> DatagramLinkConnection::peer_identity_key() const {
  return inner_->peer_identity_key();
}

void DatagramLinkConnection::close(uint64_t code, std::string_view reason) {
  inner_->close(code, reason);
}

asio::awaitable<net::ConnectionError> DatagramLinkConnection::closed() { return inner_->closed(); }

std::optional<net::ConnectionError> DatagramLinkConnection::close_reason() const {
  return inner_->close_reason();
}

net::ConnectionStats DatagramLinkConnection::stats() const { return inner_->stats(); }

std::chrono::microseconds DatagramLinkConnection::rtt() const { return inner_->rtt(); }

velm::expected<void, net::SendDatagramError> DatagramLinkConnection::send_datagram(
    std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (auto sent = model_.send(bytes); !sent) return sent;
  // Forwarded under the lock so concurrent senders cannot reorder beyond the model.
  forward(model_.take_delivered());
  if (inner_->close_reason()) return velm::unexpected(net::SendDatagramError::ConnectionLost);
  return {};
}

void DatagramLinkConnection::forward(std::vector<std::vector<uint8_t>> datagrams) {
  // The inner connection's own refusals are the model's losses as far as the sender knows.
  for (const auto& datagram : datagrams) {
    if (!inner_->send_datagram(datagram)) ++forward_failed_;
  }
}

asio::awaitable<velm::expected<std::vector<uint8_t>, net::ConnectionError>>
DatagramLinkConnection::read_datagram() {
  return inner_->read_datagram();
}

std::optional<size_t> DatagramLinkConnection::max_datagram_size() const {
  std::lock_guard lock(mutex_);
  return model_.datagram_size();
}

const net::QuicConnection* DatagramLinkConnection::quic() const { return inner_->quic(); }

void DatagramLinkConnection::set_datagram_size(std::optional<size_t> size) {
  std::lock_guard lock(mutex_);
  model_.set_datagram_size(size);
}

void DatagramLinkConnection::set_loss(double loss) {
  std::lock_guard lock(mutex_);
  model_.set_loss(loss);
}

void DatagramLinkConnection::flush() {
  std::lock_guard lock(mutex_);
  forward(model_.flush());
}

DatagramLinkCounts DatagramLinkConnection::counts() const {
  std::lock_guard lock(mutex_);
  DatagramLinkCounts counts = model_.counts();
  counts.forward_failed = forward_failed_;
  return counts;
}

std::string DatagramLinkConnection::seed_text() const {
  std::lock_guard lock(mutex_);
  return model_.seed_text();
}

}  // namespace velm::core::testing
