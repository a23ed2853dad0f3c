// velm-test-driver: one core in a process of its own, for tests that run devices as separate
// programs. It starts the core, optionally connects to another device, answers approvals and
// ends sessions as told, and prints every event, connect result and action of its own as one
// JSON line on stdout. It stops by itself after its lifetime (or on SIGINT/SIGTERM) with the
// same order as the bridge's shutdown: sessions ended, rendezvous client stopped, endpoint
// closed.
//
// The core's log goes to stderr, at the level SPDLOG_LEVEL names (info by default).
//
// Exits 0 after an orderly stop, 1 when the core cannot start, 2 on bad arguments.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "driver_options.hpp"
#include "event_json.hpp"
#include "velm/core/auth/password.hpp"
#include "velm/core/lib/core_runtime.hpp"
#include "velm/core/lib/start_core.hpp"
#include "velm/core/session/outgoing_connection.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/core/state/state_files.hpp"
#include "velm/net/crypto/hex.hpp"
#include "velm/testing/nat_probe_responder.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velm::testing::DriverOptions;
using velm::testing::json_string;
using ConnectResult =
    velm::expected<std::shared_ptr<velm::core::SessionHandle>, velm::core::OutgoingConnectError>;

volatile std::sig_atomic_t g_signalled = 0;

void on_signal(int) { g_signalled = 1; }

// One line per record, flushed at once so that a script sees it while the driver runs.
void emit(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void emit_driver(std::string_view what, std::string_view detail_key = {},
                 std::string_view detail = {}) {
  std::string line = "{\"driver\":" + json_string(what);
  if (!detail_key.empty()) line += "," + json_string(detail_key) + ":" + json_string(detail);
  emit(line + "}");
}

// Writes the permanent-password record the core loads at start.
bool store_permanent_password(const DriverOptions& options) {
  auto dir = velm::core::ensure_state_dir(options.state_dir);
  if (!dir) {
    emit_driver("error", "permanent_password", dir.error().message());
    return false;
  }
  auto credential =
      velm::core::make_password_credential(*options.permanent_password, velm::core::kPermanentSlot);
  if (!credential) {
    emit_driver("error", "permanent_password", credential.error().message());
    return false;
  }
  if (auto saved = velm::core::save_permanent_password(*dir, *credential); !saved) {
    emit_driver("error", "permanent_password", saved.error().message());
    return false;
  }
  return true;
}

velm::core::CoreConfig core_config(const DriverOptions& options) {
  velm::core::CoreConfig config;
  config.data_dir = options.state_dir;
  config.server = options.server;
  config.device_info.set_platform(velm::proto::DevicePlatform::Linux);
  config.device_info.set_os_version("linux");
  config.device_info.mutable_app_version()->set_major(0);
  config.device_info.mutable_app_version()->set_minor(1);
  config.device_info.mutable_app_version()->set_patch(0);
  config.device_info.set_device_name(options.device_name);
  config.device_info.set_locale("en");
  config.bind_address = options.bind;
  config.server_key = options.server_key;
  config.relay_only = options.relay_only;
  config.accept_incoming = options.accept_incoming;
  config.allow_approval = options.allow_approval;
  config.allowed_permissions = velm::core::default_allowed_permissions();
  return config;
}

// What the UI asks for: view, control, clipboard and chat.
velm::proto::Permissions requested_permissions() {
  velm::proto::Permissions p;
  p.set_view(true);
  p.set_control(true);
  p.set_clipboard(true);
  p.set_chat(true);
  return p;
}

class Driver {
 public:
  Driver(DriverOptions options, velm::core::CoreRuntime& runtime, velm::core::StartedCore core)
      : options_(std::move(options)),
        runtime_(runtime),
        core_(std::move(core.shared)),
        events_(std::move(core.events)),
        deadline_(Clock::now() + options_.lifetime) {
    if (options_.connect_to) {
      attempts_ = options_.passwords.empty() ? 1 : options_.passwords.size();
    }
  }

  // Runs until the lifetime, a signal or the exit condition; returns why it stopped.
  std::string run() {
    for (;;) {
      const auto now = Clock::now();
      drain_events(now);
      if (g_signalled) return "signal";
      if (now >= deadline_) return "lifetime";
      step_connects(now);
      answer_due(now);
      end_due(now);
      if (options_.exit_after_ended && ended_ >= *options_.exit_after_ended) return "ended";
      if (options_.exit_when_done && connects_done() && running_.empty() && !connect_) {
        return "done";
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  // The bridge's shutdown order: every session told to end, the rendezvous client stopped, a
  // moment for the last messages, then the endpoint closed before its socket.
  void shutdown() {
    const size_t told =
        velm::core::end_all_sessions(*core_, velm::proto::SessionEndCode::LocalDisconnect);
    if (told > 0) emit_end_all("LocalDisconnect", told);
    core_->stop_flag->send(true);
    const auto linger_until = Clock::now() + 300ms;
    while (Clock::now() < linger_until) {
      drain_events(Clock::now());
      std::this_thread::sleep_for(2ms);
    }
    if (core_->endpoint) {
      auto endpoint = *core_->endpoint;
      endpoint.close_endpoint(0, "shutdown");
      auto stopped = asio::co_spawn(runtime_.executor(), endpoint.stop(), asio::use_future);
      if (stopped.wait_for(5s) != std::future_status::ready)
        emit_driver("warning", "endpoint", "did not stop");
    }
    if (core_->socket) core_->socket->close();
    drain_events(Clock::now());
  }

 private:
  void drain_events(Clock::time_point now) {
    while (auto event = events_.try_receive()) {
      emit(velm::testing::event_json(*event));
      handle(*event, now);
    }
  }

  void handle(const velm::core::EngineEvent& event, Clock::time_point now) {
    using E = velm::core::EngineEvent;
    if (const auto* status = std::get_if<E::Status>(&event.value)) {
      online_ = status->status.kind == velm::core::RendezvousStatus::Kind::Online;
    } else if (const auto* request = std::get_if<E::IncomingRequest>(&event.value)) {
      if (options_.approval != velm::testing::ApprovalPolicy::Ignore) {
        answers_.push_back({now + options_.approval_delay, request->session_id});
      }
    } else if (const auto* started = std::get_if<E::SessionStarted>(&event.value)) {
      running_.insert(started->snapshot.session_id);
      if (options_.end_after) ends_.push_back(now + *options_.end_after);
    } else if (const auto* ended = std::get_if<E::SessionEnded>(&event.value)) {
      running_.erase(ended->session_id);
      ++ended_;
    }
  }

  bool connects_done() const { return options_.connect_to && next_attempt_ >= attempts_; }

  void step_connects(Clock::time_point now) {
    if (connect_ && connect_->wait_for(0s) == std::future_status::ready) {
      auto result = connect_->get();
      connect_.reset();
      emit(velm::testing::connect_result_json(next_attempt_, *result));
      next_connect_at_ = now + options_.connect_interval;
    }
    if (connect_ || !options_.connect_to || next_attempt_ >= attempts_) return;
    // The connect needs the registration; before it the core would answer NotRegistered.
    if (!online_ || now < next_connect_at_) return;
    std::optional<std::string> password;
    if (!options_.passwords.empty()) password = options_.passwords[next_attempt_];
    ++next_attempt_;
    auto run = [](std::shared_ptr<velm::core::CoreShared> core, uint64_t target,
                  std::optional<std::string> pw,
                  bool relay_only) -> asio::awaitable<std::optional<ConnectResult>> {
      co_return co_await velm::core::connect_outgoing(std::move(core), target, std::move(pw),
                                                      requested_permissions(), relay_only);
    };
    connect_ = asio::co_spawn(
        runtime_.executor(),
        run(core_, *options_.connect_to, std::move(password), options_.connect_relay_only),
        asio::use_future);
  }

  void answer_due(Clock::time_point now) {
    const bool accept = options_.approval == velm::testing::ApprovalPolicy::Accept;
    for (auto it = answers_.begin(); it != answers_.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      const bool delivered =
          velm::core::answer_incoming_request(*core_, it->session_id, accept, std::nullopt);
      emit("{\"action\":\"answer\",\"session_id\":" +
           json_string(velm::core::session_id_hex(it->session_id)) + ",\"accept\":" +
           (accept ? "true" : "false") + ",\"delivered\":" + (delivered ? "true" : "false") + "}");
      it = answers_.erase(it);
    }
  }

  void end_due(Clock::time_point now) {
    bool due = false;
    for (auto it = ends_.begin(); it != ends_.end();) {
      if (*it <= now) {
        due = true;
        it = ends_.erase(it);
      } else {
        ++it;
      }
    }
    if (!due) return;
    const size_t told = velm::core::end_all_sessions(*core_, options_.end_code);
    emit_end_all(velm::proto::SessionEndCode::Value_Name(options_.end_code), told);
  }

  static void emit_end_all(std::string_view code, size_t count) {
    emit("{\"action\":\"end_all_sessions\",\"code\":" + json_string(code) +
         ",\"count\":" + std::to_string(count) + "}");
  }

  struct PendingAnswer {
    Clock::time_point due;
    velm::core::SessionId session_id;
  };

  const DriverOptions options_;
  velm::core::CoreRuntime& runtime_;
  std::shared_ptr<velm::core::CoreShared> core_;
  velm::net::UnboundedReceiver<velm::core::EngineEvent> events_;
  const Clock::time_point deadline_;

  bool online_ = false;
  size_t attempts_ = 0;
  size_t next_attempt_ = 0;  // attempts started so far
  Clock::time_point next_connect_at_{};
  std::optional<std::future<std::optional<ConnectResult>>> connect_;
  std::vector<PendingAnswer> answers_;
  std::vector<Clock::time_point> ends_;
  std::set<velm::core::SessionId> running_;
  uint64_t ended_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = velm::testing::parse_driver_options(args);
  if (!parsed) {
    std::fprintf(stderr, "velm-test-driver: %s\n%s", parsed.error().c_str(),
                 velm::testing::driver_usage().c_str());
    return 2;
  }
  DriverOptions options = std::move(*parsed);
  // Stdout carries only the JSON lines; the core's log goes to stderr (SPDLOG_LEVEL sets it).
  spdlog::set_default_logger(spdlog::stderr_color_mt("velm-test-driver"));
  spdlog::cfg::load_env_levels();
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  if (options.permanent_password && !store_permanent_password(options)) return 1;

  velm::core::CoreRuntime runtime;
  auto started = velm::core::start_core_blocking(runtime, core_config(options));
  if (!started) {
    emit_driver("error", "start", started.error().message());
    return 1;
  }
  {
    std::string line = "{\"driver\":\"started\"";
    if (auto local = started->shared->socket->demux_local_addr()) {
      line += ",\"local\":" + json_string(velm::testing::endpoint_text(*local));
    }
    line +=
        ",\"key\":" + json_string(velm::net::to_hex(started->shared->identity->public_key())) + "}";
    emit(line);
  }

  Driver driver(std::move(options), runtime, std::move(*started));
  const std::string why = driver.run();
  driver.shutdown();
  emit_driver("stopped", "reason", why);
  // The core's tasks live until the process ends, as in the app: tasks that still sleep (an
  // offer's timer, a delayed alias release) hold channel ends whose waits belong to the
  // runtime's context, so the context is never destroyed under them.
  runtime.stop();
  runtime.join();
  std::fflush(stdout);
  std::_Exit(0);
}
