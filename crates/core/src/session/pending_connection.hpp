// A QUIC connection that has not stood yet (net::Connecting or net::Incoming), held by a set-up
// that may stop waiting for it (a time limit, cancellation). Its handshake may still finish
// afterwards, and an established connection without a holder would stay open on keep-alives;
// so the guard of an abandoned one waits for it in a task of its own and drops it at once
// (which closes it with code 0). The endpoint's own handshake limit bounds that task. What the
// connection still needs meanwhile (the peer alias it sends through) is held as `keep` until
// then.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "velm/base/expected.hpp"
#include "velm/net/async/task.hpp"
#include "velm/net/quic/quic_connection.hpp"

namespace velm::core::detail {

template <class Pending>
class PendingConnection {
 public:
  PendingConnection(asio::any_io_executor executor, Pending pending,
                    std::shared_ptr<const void> keep = nullptr)
      : executor_(std::move(executor)), pending_(std::move(pending)), keep_(std::move(keep)) {}
  PendingConnection(const PendingConnection&) = delete;
  PendingConnection& operator=(const PendingConnection&) = delete;
  ~PendingConnection() {
    if (pending_) {
      net::spawn_task(executor_, drop_when_established(std::move(*pending_), std::move(keep_)));
    }
  }

  // Waits for the handshake; the guard lets go once this has returned.
  asio::awaitable<velm::expected<net::QuicConnection, net::ConnectionError>> established() {
    auto result = co_await pending_->established();
    pending_.reset();
    keep_.reset();
    co_return result;
  }

 private:
  static asio::awaitable<void> drop_when_established(Pending pending,
                                                     std::shared_ptr<const void> keep) {
    (void)co_await pending.established();
    keep.reset();
  }

  asio::any_io_executor executor_;
  std::optional<Pending> pending_;
  std::shared_ptr<const void> keep_;
};

}  // namespace velm::core::detail
