// Two whole cores on 127.0.0.1 with the test rendezvous service and the test relay in the same
// process: everything a session needs from start_core to its end, over real sockets. The cores
// read every interface for their candidates, so the tests run only in a network namespace of
// their own (run_in_netns.sh), where nothing but loopback exists.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "netns/netns_guard.hpp"
#include "support/temp_dir.hpp"
#include "velm/core/auth/password.hpp"
#include "velm/core/lib/core_runtime.hpp"
#include "velm/core/lib/shutdown_core.hpp"
#include "velm/core/lib/start_core.hpp"
#include "velm/core/session/outgoing_connection.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/core/state/state_files.hpp"
#include "velm/proto/rendezvous_messages.hpp"
#include "velm/testing/rendezvous_service.hpp"
#include "velm/testing/test_relay.hpp"

namespace velm::core::testing {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds kEventLimit{20};

// Every event of one core, kept in arrival order; a thread of its own reads the channel so
// that the core never waits for the test.
class EventLog {
 public:
  explicit EventLog(net::UnboundedReceiver<EngineEvent> events)
      : events_(std::move(events)), pump_([this] { run(); }) {}
  ~EventLog() {
    stop_ = true;
    pump_.join();
  }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // The first event of kind T that satisfies `match`, waiting up to `limit` for it.
  template <class T>
  std::optional<T> wait_for(const std::function<bool(const T&)>& match,
                            std::chrono::milliseconds limit = kEventLimit) {
    std::unique_lock lock(mutex_);
    std::optional<T> found;
    changed_.wait_for(lock, limit, [&] {
      found = find_locked<T>(match);
      return found.has_value();
    });
    return found;
  }
  template <class T>
  std::optional<T> wait_for(std::chrono::milliseconds limit = kEventLimit) {
    return wait_for<T>([](const T&) { return true; }, limit);
  }

  // Every event of kind T received so far that satisfies `match`.
  template <class T>
  std::vector<T> all(const std::function<bool(const T&)>& match = [](const T&) { return true; }) {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    for (const auto& event : events_seen_) {
      if (const T* e = std::get_if<T>(&event.value); e != nullptr && match(*e)) out.push_back(*e);
    }
    return out;
  }

 private:
  template <class T>
  std::optional<T> find_locked(const std::function<bool(const T&)>& match) const {
    for (const auto& event : events_seen_) {
      if (const T* e = std::get_if<T>(&event.value); e != nullptr && match(*e)) return *e;
    }
    return std::nullopt;
  }

  void run() {
    while (!stop_) {
      bool any = false;
      while (auto event = events_.try_receive()) {
        any = true;
        std::lock_guard lock(mutex_);
        events_seen_.push_back(std::move(*event));
      }
      if (any) changed_.notify_all();
      std::this_thread::sleep_for(1ms);
    }
  }

  net::UnboundedReceiver<EngineEvent> events_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EngineEvent> events_seen_;  // guarded by mutex_
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

// One started core with its own runtime, as a device of its own.
struct Device {
  std::string name;
  std::unique_ptr<CoreRuntime> runtime;
  std::shared_ptr<CoreShared> core;
  std::unique_ptr<EventLog> events;
  uint64_t id = 0;  // the registered device ID
};

struct DeviceOptions {
  bool relay_only = false;
  bool allow_approval = true;
  std::optional<std::string> permanent_password;
  std::optional<std::string> server;  // another address for the service (a gate in front)
};

using ConnectResult = velm::expected<std::shared_ptr<SessionHandle>, OutgoingConnectError>;

// What the UI asks for: view, control, clipboard and chat.
inline proto::Permissions ui_permissions() {
  proto::Permissions p;
  p.set_view(true);
  p.set_control(true);
  p.set_clipboard(true);
  p.set_chat(true);
  return p;
}

// One SessionReport as the service received it.
struct ReportSeen {
  proto::PeerRole::Value role;
  proto::SessionReportEvent event;
  proto::PathKind::Value path;
  proto::SessionEndCode::Value end_reason;
};

class TwoCores : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_own_network_namespace()) GTEST_SKIP() << "runs only through run_in_netns.sh";
    service = velm::testing::RendezvousService::start(pool.get_executor()).value();
    velm::testing::RelayOptions relay_options;
    relay_options.trusted_keys = {service->public_key()};
    relay = velm::testing::TestRelay::start(pool.get_executor(), relay_options).value();
    std::shared_ptr<velm::testing::TestRelay> shared_relay = relay;
    service->configure(
        [&](velm::testing::RendezvousKnobs& knobs) { knobs.relay = std::move(shared_relay); });
  }

  void TearDown() override {
    for (auto& device : devices) stop(*device);
    devices.clear();
    relay.reset();
    service.reset();
  }

  static CoreTimings fast_timings() {
    CoreTimings timings;
    timings.rendezvous.resolve_time = 1s;
    timings.rendezvous.handshake_time = 2s;
    timings.rendezvous.initial_backoff = 50ms;
    timings.rendezvous.max_backoff = 200ms;
    timings.rendezvous.min_retry = 50ms;
    timings.connect = connect_timings();
    return timings;
  }

  // The shortened set-up of a connect; the relay grace and the upgrade window keep their
  // values, the tests rely on them.
  static ConnectTimings connect_timings() {
    ConnectTimings timings;
    timings.answer_wait = 5s;
    timings.path_choice = 3s;
    timings.quic_connect = 5s;
    return timings;
  }

  // Starts a core on 127.0.0.1 and waits until the service registered it.
  Device& start_device(const std::string& name, const DeviceOptions& options = {}) {
    const auto dir = folder.path() / name;
    if (options.permanent_password) {
      EXPECT_TRUE(ensure_state_dir(dir));
      auto credential = make_password_credential(*options.permanent_password, kPermanentSlot);
      EXPECT_TRUE(credential);
      EXPECT_TRUE(save_permanent_password(dir, *credential));
    }
    CoreConfig config;
    config.data_dir = dir;
    config.server = options.server.value_or(service->server_text());
    config.server_key = service->public_key();
    config.bind_address = net::UdpEndpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    config.device_info.set_device_name(name);
    config.device_info.set_platform(proto::DevicePlatform::Linux);
    config.relay_only = options.relay_only;
    config.allow_approval = options.allow_approval;
    config.allowed_permissions = default_allowed_permissions();

    auto device = std::make_unique<Device>();
    device->name = name;
    device->runtime = std::make_unique<CoreRuntime>();
    auto started = start_core_blocking(*device->runtime, std::move(config), fast_timings());
    if (!started) {
      ADD_FAILURE() << name << " did not start: " << started.error().message();
      std::abort();
    }
    device->core = std::move(started->shared);
    device->events = std::make_unique<EventLog>(std::move(started->events));
    auto online = device->events->wait_for<EngineEvent::Status>([](const EngineEvent::Status& s) {
      return s.status.kind == RendezvousStatus::Kind::Online;
    });
    if (!online) {
      ADD_FAILURE() << name << " did not come online";
      std::abort();
    }
    device->id = online->status.device_id;
    devices.push_back(std::move(device));
    return *devices.back();
  }

  // The core's shutdown without its waits (sessions ended, the client stopped, the endpoint
  // closed), then the endpoint stopped before its socket closes; then the runtime.
  static void stop(Device& device) {
    if (!device.core) return;
    auto shut = asio::co_spawn(
        device.runtime->executor(),
        shutdown_core(device.core, ShutdownTimings{.linger = 0ms, .idle_limit = 0ms}),
        asio::use_future);
    if (shut.wait_for(10s) != std::future_status::ready) std::abort();
    auto endpoint = *device.core->endpoint;
    auto stopped = asio::co_spawn(device.runtime->executor(), endpoint.stop(), asio::use_future);
    if (stopped.wait_for(10s) != std::future_status::ready) std::abort();
    device.core->socket->close();
    device.events.reset();
    device.core.reset();
    retire(std::move(device.runtime));
  }

  // Stops the runtime's threads but keeps its context to the end of the process, as the app
  // does. Tasks that still sleep (an offer's timer, a delayed alias release) hold channel ends
  // whose waits belong to that context; destroying it would destroy them in the middle of its
  // own shutdown.
  static void retire(std::unique_ptr<CoreRuntime> runtime) {
    runtime->stop();
    runtime->join();
    static auto* const retired = new std::vector<std::unique_ptr<CoreRuntime>>();
    retired->push_back(std::move(runtime));
  }

  // connect_outgoing from `from` to `to` as a task of its own; the future holds its result.
  std::future<std::optional<ConnectResult>> connect_async(Device& from, const Device& to,
                                                          std::optional<std::string> password,
                                                          bool relay_only = false) {
    auto run = [](std::shared_ptr<CoreShared> core, uint64_t target, std::optional<std::string> pw,
                  bool ro) -> asio::awaitable<std::optional<ConnectResult>> {
      co_return co_await connect_outgoing(std::move(core), target, std::move(pw), ui_permissions(),
                                          ro);
    };
    return asio::co_spawn(from.runtime->executor(),
                          run(from.core, to.id, std::move(password), relay_only), asio::use_future);
  }

  // Its result; aborts the binary rather than hang when the connect never ends.
  static ConnectResult result_of(std::future<std::optional<ConnectResult>>& future) {
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the connect did not end";
      std::abort();
    }
    return std::move(*future.get());
  }

  ConnectResult connect(Device& from, const Device& to, std::optional<std::string> password,
                        bool relay_only = false) {
    auto future = connect_async(from, to, std::move(password), relay_only);
    return result_of(future);
  }

  // The SessionReports the service received for `session_id`, in arrival order.
  std::vector<ReportSeen> reports_of(const SessionId& session_id) const {
    std::vector<ReportSeen> out;
    for (const auto& received : service->received()) {
      if (!received.message.has_sessionreport()) continue;
      const auto& report = received.message.sessionreport();
      if (session_id_from_bytes(report.session_id()) != session_id) continue;
      out.push_back({static_cast<proto::PeerRole::Value>(report.role()),
                     static_cast<proto::SessionReportEvent>(report.event()), report.path(),
                     report.end_reason()});
    }
    return out;
  }

  // The report events of one role, in arrival order.
  std::vector<proto::SessionReportEvent> report_events(const SessionId& session_id,
                                                       proto::PeerRole::Value role) const {
    std::vector<proto::SessionReportEvent> out;
    for (const auto& report : reports_of(session_id)) {
      if (report.role == role) out.push_back(report.event);
    }
    return out;
  }

  // Waits until both roles' Ended reports of the session reached the service.
  bool wait_for_ended_reports(const SessionId& session_id) const {
    return service->wait_until(
        [&] {
          int ended = 0;
          for (const auto& report : reports_of(session_id)) {
            ended += report.event == proto::SessionReportEvent::Ended ? 1 : 0;
          }
          return ended == 2;
        },
        10s);
  }

  static std::optional<EngineEvent::SessionStarted> started_event(Device& device,
                                                                  const SessionId& id) {
    return device.events->wait_for<EngineEvent::SessionStarted>(
        [&](const EngineEvent::SessionStarted& e) { return e.snapshot.session_id == id; });
  }

  static std::optional<proto::SessionEndCode::Value> end_code(Device& device, const SessionId& id) {
    auto ended = device.events->wait_for<EngineEvent::SessionEnded>(
        [&](const EngineEvent::SessionEnded& e) { return e.session_id == id; });
    if (!ended) return std::nullopt;
    return ended->reason;
  }

  asio::thread_pool pool{2};  // the service, the relay and helpers
  net::testing::TempDir folder;
  std::unique_ptr<velm::testing::RendezvousService> service;
  std::shared_ptr<velm::testing::TestRelay> relay;
  std::vector<std::unique_ptr<Device>> devices;
};

}  // namespace velm::core::testing
