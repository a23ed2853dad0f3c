// The rendezvous client's fixture: a client on 127.0.0.1 against the test rendezvous service
// (testing/rendezvous), with candidate gathering and the interface list injected, so nothing
// reads or reaches the machine's real interfaces; and a second device that answers every offer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <asio/thread_pool.hpp>

#include "support/temp_dir.hpp"
#include "velm/core/rendezvous/rendezvous_client.hpp"
#include "velm/net/async/task.hpp"
#include "velm/net/quic/socket_address.hpp"
#include "velm/proto/rendezvous_messages.hpp"
#include "velm/testing/rendezvous_service.hpp"

namespace velm::core::testing {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s;

struct TimedStatus {
  RendezvousStatus status;
  std::chrono::steady_clock::time_point at;
};

class AnsweringDevice;

class RendezvousClientTest : public ::testing::Test {
 protected:
  friend class AnsweringDevice;

  void SetUp() override {
    service = start_service({});
    const UdpEndpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    auto bound = bind_demux_socket(pool.get_executor(), loopback);
    ASSERT_TRUE(bound);
    socket = std::move(bound->socket);
    router = spawn_router(pool.get_executor(), socket, std::move(bound->router_queue));
    socket_users = socket.use_count();
    endpoint = net::QuicEndpoint::open(pool.get_executor(), socket, net::base_transport_config(),
                                       std::nullopt)
                   .value();
    timings.resolve_time = 2s;
    timings.handshake_time = 2s;
    timings.answer_time = 500ms;
    timings.initial_backoff = 20ms;
    timings.max_backoff = 160ms;
    timings.min_retry = 100ms;
    timings.rejected_floor = 200ms;
    timings.key_mismatch_retry = 100ms;
    timings.blocked_wait = 300ms;
    timings.update_wait = 300ms;
    timings.blocked_flush = 1s;
  }

  void TearDown() override {
    stop_client();
    service.reset();
    registration.reset();
    outbox.reset();
    endpoint.reset();
    // The socket may close only after the endpoint has stopped, which the endpoint does on its
    // own strand once the last handle is gone; it lets go of the socket when it is done.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (socket.use_count() > socket_users && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    socket->close();
    socket.reset();
    router.reset();
    pool.join();  // returns once the endpoint's stop has run and nothing is left to do
  }

  std::unique_ptr<velm::testing::RendezvousService> start_service(
      velm::testing::RendezvousServiceOptions o) {
    o.lifetime = 60s;
    return std::move(velm::testing::RendezvousService::start(pool.get_executor(), o).value());
  }

  // The client's shared state with the fixture's endpoint, settings and injected interfaces.
  std::shared_ptr<RendezvousShared> base_shared(
      std::shared_ptr<const net::IdentityKey> id, const std::filesystem::path& data_dir,
      net::WatchReceiver<bool> stop_flag, std::shared_ptr<RegistrationWatch> registration_watch) {
    auto shared = std::make_shared<RendezvousShared>(RendezvousShared{
        .config = {},
        .identity = std::move(id),
        .endpoint = *endpoint,
        .socket = socket,
        .router = router,
        .publish_status = {},
        .stop_flag = std::move(stop_flag),
        .registration = std::move(registration_watch),
        .nat_slot = std::make_shared<NatMappingSlot>(),
        .handle_server_message = {},
        .end_all_sessions = {},
        .gather_candidates = {},
        .interface_addresses = {},
        .nat_timings = {},
        .timings = timings,
        .random = net::random_range,
    });
    shared->config.server = service->server_text();
    shared->config.server_key = service->public_key();
    shared->config.relay_only = relay_only;
    shared->config.accept_incoming = true;
    shared->config.data_dir = data_dir;
    shared->config.device_info = device_info;
    shared->gather_candidates = [](uint16_t port) {
      proto::Candidate candidate;
      candidate.set_kind(proto::CandidateKind::Host);
      *candidate.mutable_address() =
          net::ip_to_bytes(UdpEndpoint(asio::ip::make_address_v4("127.0.0.1"), port));
      candidate.set_priority(42);
      return std::vector<proto::Candidate>{candidate};
    };
    shared->interface_addresses = [] {
      return std::optional<std::vector<asio::ip::address>>(
          std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")});
    };
    return shared;
  }

  // Starts a client task with the fixture's settings (`key` pinned; the service's by default).
  void start_client(std::optional<net::PublicKey> key = std::nullopt) {
    stop_client();
    auto [stop_tx, stop_rx] = net::make_watch<bool>(pool.get_executor(), false);
    stop = std::make_unique<net::WatchSender<bool>>(std::move(stop_tx));
    auto [registration_tx, registration_rx] =
        net::make_watch<std::optional<Registration>>(pool.get_executor(), std::nullopt);
    registration.emplace(std::move(registration_rx));
    auto shared = base_shared(identity, dir.path(), std::move(stop_rx),
                              std::make_shared<RegistrationWatch>(std::move(registration_tx)));
    shared->config.server_key = key ? *key : service->public_key();
    if (server_override) shared->config.server = *server_override;
    if (hold_lookups) {
      // Keeps every lookup's callback without answering: a resolver that hangs.
      shared->lookup = [this](const asio::any_io_executor&, const std::string& host,
                              const std::string& port, LookupDone done) {
        std::lock_guard lock(mutex);
        held_lookups.push_back({host + ":" + port, std::move(done)});
        changed.notify_all();
      };
    }
    shared->publish_status = [this](const RendezvousStatus& status) {
      std::lock_guard lock(mutex);
      statuses.push_back({status, std::chrono::steady_clock::now()});
      changed.notify_all();
    };
    shared->handle_server_message = [this](const proto::ServerMessage& message) {
      {
        std::lock_guard lock(mutex);
        handled.push_back(message);
      }
      return handler ? handler(message) : ServerMessageVerdict::Continue;
    };
    shared->end_all_sessions = [this](proto::SessionEndCode::Value code) -> size_t {
      if (code == proto::SessionEndCode::TerminatedByOperator) ++sessions_ended_calls;
      return 0;
    };
    auto [outbox_tx, outbox_rx] =
        net::make_unbounded_channel<proto::ClientMessage>(pool.get_executor());
    outbox.emplace(std::move(outbox_tx));
    for (auto& message : queued_before_start) outbox->send(message);
    queued_before_start.clear();
    task = net::spawn_task(pool.get_executor(),
                           run_rendezvous_client(std::move(shared), std::move(outbox_rx)));
  }

  // Sets the stop flag and waits for the task to end.
  void stop_client() {
    if (!task) return;
    stop->send(true);
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!task->outcome() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(task->outcome()) << "the client did not stop";
    EXPECT_EQ(*task->outcome(), net::TaskOutcome::Completed);
    task.reset();
  }

  // Waits until `count` statuses have been published; a copy of them all.
  std::vector<TimedStatus> wait_statuses(size_t count, std::chrono::milliseconds limit = kLimit) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return statuses.size() >= count; });
    return statuses;
  }

  // Waits for the first status of `kind` published after index `from`.
  std::optional<RendezvousStatus> wait_for_kind(RendezvousStatus::Kind kind, size_t from = 0) {
    std::unique_lock lock(mutex);
    std::optional<RendezvousStatus> found;
    changed.wait_for(lock, kLimit, [&] {
      for (size_t i = from; i < statuses.size(); ++i) {
        if (statuses[i].status.kind == kind) {
          found = statuses[i].status;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  size_t status_count() {
    std::lock_guard lock(mutex);
    return statuses.size();
  }

  // The device ID the service gave `key`, once that device is registered and online; none when
  // that did not happen within kLimit.
  std::optional<uint64_t> wait_online(const net::PublicKey& key) {
    if (!service->wait_until([&] { return service->device_id_of(key).has_value(); }, kLimit)) {
      return std::nullopt;
    }
    const uint64_t id = *service->device_id_of(key);
    if (!service->wait_until([&] { return service->online(id); }, kLimit)) return std::nullopt;
    return id;
  }

  // Messages of `kind` that the service received, in order.
  std::vector<proto::ClientMessage> received(proto::ClientMessage::KindCase kind) {
    std::vector<proto::ClientMessage> out;
    for (const auto& r : service->received()) {
      if (r.message.kind_case() == kind) out.push_back(r.message);
    }
    return out;
  }

  asio::thread_pool pool{4};
  std::unique_ptr<velm::testing::RendezvousService> service;
  std::shared_ptr<DemuxSocket> socket;
  std::shared_ptr<DatagramRouter> router;
  long socket_users = 0;  // holders of the socket before the endpoint opened
  std::optional<net::QuicEndpoint> endpoint;
  net::testing::TempDir dir;
  std::shared_ptr<const net::IdentityKey> identity =
      std::make_shared<const net::IdentityKey>(std::move(net::generate_identity().value()));
  RendezvousTimings timings;
  proto::DeviceInfo device_info;
  bool relay_only = false;
  std::optional<std::string> server_override;
  bool hold_lookups = false;
  std::vector<std::pair<std::string, LookupDone>> held_lookups;  // guarded by mutex
  std::vector<proto::ClientMessage> queued_before_start;
  std::function<ServerMessageVerdict(const proto::ServerMessage&)> handler;

  std::unique_ptr<net::WatchSender<bool>> stop;
  std::optional<net::WatchReceiver<std::optional<Registration>>> registration;
  std::optional<net::UnboundedSender<proto::ClientMessage>> outbox;
  std::optional<net::TaskHandle> task;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TimedStatus> statuses;          // guarded by mutex
  std::vector<proto::ServerMessage> handled;  // guarded by mutex
  std::atomic<int> sessions_ended_calls{0};
};

// A second device on the same endpoint that accepts every incoming connection with one
// host candidate of its own.
class AnsweringDevice {
 public:
  // Registers with the fixture's service from a folder and identity of its own.
  explicit AnsweringDevice(RendezvousClientTest& fixture) {
    auto ex = fixture.pool.get_executor();
    auto [stop_tx, stop_rx] = net::make_watch<bool>(ex, false);
    stop_.emplace(std::move(stop_tx));
    auto [registration_tx, registration_rx] =
        net::make_watch<std::optional<Registration>>(ex, std::nullopt);
    auto [tx, rx] = net::make_unbounded_channel<proto::ClientMessage>(ex);
    auto shared =
        fixture.base_shared(identity_, dir_.path(), std::move(stop_rx),
                            std::make_shared<RegistrationWatch>(std::move(registration_tx)));
    shared->publish_status = [](const RendezvousStatus&) {};
    shared->handle_server_message = [this, tx](const proto::ServerMessage& message) mutable {
      if (message.has_incomingconnection()) {
        {
          std::lock_guard lock(mutex_);
          announced_.push_back(message.incomingconnection());
        }
        proto::IncomingAnswer answer;
        answer.set_session_id(message.incomingconnection().session_id());
        answer.set_accepted(true);
        auto* candidate = answer.add_candidates();
        candidate->set_kind(proto::CandidateKind::Host);
        *candidate->mutable_address() =
            net::ip_to_bytes(UdpEndpoint(asio::ip::make_address_v4("127.0.0.1"), 4444));
        tx.send(proto::make_client_message(std::move(answer)));
      }
      return ServerMessageVerdict::Continue;
    };
    task_ = net::spawn_task(ex, run_rendezvous_client(std::move(shared), std::move(rx)));
  }
  ~AnsweringDevice() {
    stop_->send(true);
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!task_->outcome() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
  }

  std::vector<proto::IncomingConnection> announced() {
    std::lock_guard lock(mutex_);
    return announced_;
  }

  net::PublicKey public_key() const { return identity_->public_key(); }

 private:
  net::testing::TempDir dir_;
  std::shared_ptr<const net::IdentityKey> identity_ =
      std::make_shared<const net::IdentityKey>(std::move(net::generate_identity().value()));
  std::optional<net::WatchSender<bool>> stop_;
  std::optional<net::TaskHandle> task_;
  std::mutex mutex_;
  std::vector<proto::IncomingConnection> announced_;  // guarded by mutex_
};

}  // namespace velm::core::testing
