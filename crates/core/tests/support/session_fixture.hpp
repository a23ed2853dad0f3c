// Running sessions for control-loop and registry tests: a session of the fixture's core against
// a scripted peer, or two sessions (two cores) joined by one in-memory connection, with short
// timings, and a connection wrapper whose peer address and figures a test sets.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <asio/ip/address.hpp>

#include "support/memory_session_connection.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_core.hpp"
#include "velm/core/session/control_stream.hpp"
#include "velm/core/session/session_control_loop.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/proto/in_session.pb.h"
#include "velm/proto/rendezvous.pb.h"
#include "velm/proto/session_control.hpp"

namespace velm::core::testing {

using namespace std::chrono_literals;

// Ticks often, never reports periodically, lingers briefly after a local end.
inline constexpr SessionTimings kFastSession{.path_tick = 20ms,
                                             .report_interval = std::chrono::hours(1),
                                             .end_linger = 100ms,
                                             .alias_release = 300ms};
// For two live loops: the lingering side waits long enough that the peer always closes first.
inline constexpr SessionTimings kPatientSession{.path_tick = 20ms,
                                                .report_interval = std::chrono::hours(1),
                                                .end_linger = 5'000ms,
                                                .alias_release = 300ms};

inline net::UdpEndpoint endpoint(const char* ip, uint16_t port) {
  return net::UdpEndpoint(asio::ip::make_address(ip), port);
}

// The peer's address as the local end sees it at the start.
inline const net::UdpEndpoint kPeerAddress = endpoint("198.51.100.7", 40000);

inline SessionId session_id_of(uint8_t seed) {
  SessionId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(seed + i);
  return id;
}

inline SessionSnapshot snapshot_of(SessionId id, proto::PeerRole::Value role,
                                   proto::PathKind::Value path = proto::PathKind::RelayUdp) {
  SessionSnapshot snapshot;
  snapshot.peer_name = "peer device";
  snapshot.sas = "123 456";
  snapshot.session_id = id;
  snapshot.peer_id = 555'000'111;
  snapshot.role = role;
  snapshot.peer_platform = proto::DevicePlatform::Linux;
  snapshot.path = path;
  snapshot.permissions.set_view(true);
  snapshot.permissions.set_chat(true);
  snapshot.by_password = true;
  return snapshot;
}

inline proto::ControlMessage chat(std::string text) {
  proto::ChatMessage message;
  message.set_text(std::move(text));
  return proto::make_control_message(std::move(message));
}

inline proto::ControlMessage session_end(int32_t reason) {
  proto::SessionEnd end;
  end.set_reason(static_cast<proto::SessionEndCode::Value>(reason));
  return proto::make_control_message(std::move(end));
}

// Forwards to another connection; the peer address and the figures are the test's.
class SteerableConnection final : public SessionConnection {
 public:
  SteerableConnection(SharedSessionConnection inner, net::UdpEndpoint address)
      : inner_(std::move(inner)), address_(address) {}

  void set_remote_address(net::UdpEndpoint address) {
    std::lock_guard lock(mutex_);
    address_ = address;
  }
  void set_figures(net::ConnectionStats stats, std::chrono::microseconds rtt) {
    std::lock_guard lock(mutex_);
    stats_ = stats;
    rtt_ = rtt;
  }

  asio::awaitable<velm::expected<SessionStream, net::ConnectionError>> accept_stream() override {
    return inner_->accept_stream();
  }
  asio::awaitable<velm::expected<SessionStream, net::ConnectionError>> open_stream() override {
    return inner_->open_stream();
  }
  asio::awaitable<velm::expected<net::Key32, net::QuicSetupError>> export_tls_binding(
      std::string_view label) override {
    return inner_->export_tls_binding(label);
  }
  net::UdpEndpoint remote_address() const override {
    std::lock_guard lock(mutex_);
    return address_;
  }
  std::optional<net::PublicKey> peer_identity_key() const override {
    return inner_->peer_identity_key();
  }
  void close(uint64_t code, std::string_view reason) override { inner_->close(code, reason); }
  asio::awaitable<net::ConnectionError> closed() override { return inner_->closed(); }
  std::optional<net::ConnectionError> close_reason() const override {
    return inner_->close_reason();
  }
  net::ConnectionStats stats() const override {
    std::lock_guard lock(mutex_);
    return stats_;
  }
  std::chrono::microseconds rtt() const override {
    std::lock_guard lock(mutex_);
    return rtt_;
  }
  velm::expected<void, net::SendDatagramError> send_datagram(
      std::span<const uint8_t> bytes) override {
    return inner_->send_datagram(bytes);
  }
  asio::awaitable<velm::expected<std::vector<uint8_t>, net::ConnectionError>> read_datagram()
      override {
    return inner_->read_datagram();
  }
  std::optional<size_t> max_datagram_size() const override { return inner_->max_datagram_size(); }
  const net::QuicConnection* quic() const override { return nullptr; }

 private:
  SharedSessionConnection inner_;
  mutable std::mutex mutex_;
  net::UdpEndpoint address_;          // guarded by mutex_
  net::ConnectionStats stats_;        // guarded by mutex_
  std::chrono::microseconds rtt_{0};  // guarded by mutex_
};

class SessionFixture : public TestCore {
 protected:
  // A session of the fixture's core and the scripted peer at the other end of its connection.
  struct Scripted {
    std::shared_ptr<SessionHandle> handle;
    std::shared_ptr<ScriptedPeer> peer;
    std::shared_ptr<SteerableConnection> connection;  // the session's end
  };

  // Two sessions on one connection: `local` on the fixture's core, `remote` on peer_core.
  struct Linked {
    std::shared_ptr<SessionHandle> local;
    std::shared_ptr<SessionHandle> remote;
  };

  ~SessionFixture() override {
    // Every loop ends before the pools stop, so no task is cut off halfway.
    for (const auto& handle : started_)
      request_session_end(*handle, proto::SessionEndCode::LocalDisconnect);
    for (const auto& handle : started_) {
      EXPECT_TRUE(eventually([&] { return session_has_ended(*handle); }));
    }
  }

  // `frames_first` are raw bytes the peer writes before the session starts (after the first
  // message, which the handshake would have consumed); `peer_end` shapes the peer's end.
  Scripted start_scripted(
      SessionSnapshot snapshot, const SessionTimings& timings = kFastSession,
      SessionRelease release = {},
      std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now(),
      std::vector<uint8_t> frames_first = {}, MemoryEndOptions peer_end = {}) {
    auto pair = make_memory_connection_pair(runtime.get_executor(), {}, std::move(peer_end));
    auto local = std::make_shared<SteerableConnection>(pair.first, kPeerAddress);
    auto peer = std::make_shared<ScriptedPeer>(pair.second);
    auto control = run(accept_control(local, peer, std::move(frames_first)));
    EXPECT_TRUE(control.has_value());
    auto handle = start_session(core.shared, std::move(snapshot), local, std::move(*control),
                                started, std::move(release), timings);
    started_.push_back(handle);
    return Scripted{handle, peer, local};
  }

  Linked start_linked(const SessionTimings& timings = kPatientSession, uint8_t seed = 1) {
    auto pair = make_memory_connection_pair(runtime.get_executor());
    auto streams = run(open_both(pair));
    EXPECT_TRUE(streams.has_value());
    auto local = start_session(
        core.shared, snapshot_of(session_id_of(seed), proto::PeerRole::Controller), pair.first,
        std::move(streams->first), std::chrono::steady_clock::now(), {}, timings);
    auto remote = start_session(
        peer_core.shared, snapshot_of(session_id_of(seed), proto::PeerRole::Controlled),
        pair.second, std::move(streams->second), std::chrono::steady_clock::now(), {}, timings);
    started_.push_back(local);
    started_.push_back(remote);
    return Linked{local, remote};
  }

  // The end code once the session has ended; none when it did not within the limit.
  static std::optional<SessionEndCode> end_code(const SessionHandle& handle) {
    if (!eventually([&] { return session_has_ended(handle); })) return std::nullopt;
    return *handle.end_watch.borrow();
  }

  // Every session report queued on `outbox` now, in order.
  static std::vector<proto::SessionReport> reports(
      net::UnboundedReceiver<proto::ClientMessage>& outbox) {
    std::vector<proto::SessionReport> out;
    while (auto message = outbox.try_receive()) {
      if (message->has_sessionreport()) out.push_back(message->sessionreport());
    }
    return out;
  }

  static std::vector<int32_t> kinds_of(const std::vector<proto::SessionReport>& list) {
    std::vector<int32_t> kinds;
    for (const auto& report : list) kinds.push_back(report.event());
    return kinds;
  }

  CoreWithChannels peer_core{make_core({})};

 private:
  static asio::awaitable<velm::expected<ControlStream, SessionError>> accept_control(
      std::shared_ptr<SteerableConnection> local, std::shared_ptr<ScriptedPeer> peer,
      std::vector<uint8_t> frames_first) {
    auto opened = co_await peer->open();
    if (!opened) co_return velm::unexpected(SessionError(SessionError::Closed{}));
    auto sent = co_await peer->send(chat("handshake's last message"));
    if (!sent) co_return velm::unexpected(sent.error());
    if (!frames_first.empty()) {
      auto raw = co_await peer->send_raw(frames_first);
      if (!raw) co_return velm::unexpected(raw.error());
    }
    auto stream = co_await local->accept_stream();
    if (!stream) co_return velm::unexpected(SessionError(SessionError::Closed{}));
    ControlStream control =
        make_control_stream(std::move(stream->receive), std::move(stream->send));
    auto first = co_await read_control_message(control.reader, kWaitLimit);
    if (!first) co_return velm::unexpected(first.error());
    co_return control;
  }

  static asio::awaitable<velm::expected<std::pair<ControlStream, ControlStream>, SessionError>>
  open_both(MemoryConnectionPair pair) {
    auto opened = co_await pair.first->open_stream();
    if (!opened) co_return velm::unexpected(SessionError(SessionError::Closed{}));
    ControlStream first = make_control_stream(std::move(opened->receive), std::move(opened->send));
    auto sent = co_await send_control_message(first.writer, chat("handshake's last message"));
    if (!sent) co_return velm::unexpected(sent.error());
    auto accepted = co_await pair.second->accept_stream();
    if (!accepted) co_return velm::unexpected(SessionError(SessionError::Closed{}));
    ControlStream second =
        make_control_stream(std::move(accepted->receive), std::move(accepted->send));
    auto read = co_await read_control_message(second.reader, kWaitLimit);
    if (!read) co_return velm::unexpected(read.error());
    co_return std::make_pair(std::move(first), std::move(second));
  }

  std::vector<std::shared_ptr<SessionHandle>> started_;
};

}  // namespace velm::core::testing
