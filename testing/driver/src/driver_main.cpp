// velm-test-driver: one core in a process of its own, for tests that run devices as separate
// programs. It starts the core, optionally connects to another device, answers approvals and
// ends sessions as told, and prints every event, connect result and action of its own as one
// JSON line on stdout. It stops by itself after its lifetime (or on SIGINT/SIGTERM) with the
// same order as the bridge's shutdown: sessions ended, rendezvous client stopped, endpoint
// closed.
//
// The core's log goes to stderr, at the level SPDLOG_LEVEL names (info by default).
//
// With --x-display NAME it runs media as the app's event pump does, on the Linux platform of
// that X server: a host stream for each session with the controlled role (no display choice,
// no pixel cap, 60 fps, 16,000,000 bit/s), kept until the session ends; a viewer on a thread of
// its own for each session with the controller role (title "VelmoraDesk", no time limit,
// separate clocks). A viewer that fails logs "viewer failed" and ends its session with
// InternalError. The driver drops its host streams, joins its viewers and waits for the host
// threads before its runtime stops. Its media lines (t_us: CLOCK_MONOTONIC microseconds):
//   {"viewer_stats":{"session_id":S,"latency_ms":x|null,"bitrate_bps":n,"lost_frames":n,
//    "fps":x,"rtt_ms":x,"instance":n},"t_us":n}
//   {"viewer":"ended","session_id":S,"end_code":"LocalDisconnect","instance":n,"t_us":n}
//   {"viewer":"refused","session_id":S,"reason":"...","instance":n,"t_us":n}
//   {"viewer":"failed","session_id":S,"error":"...","instance":n,"t_us":n}
//   {"log":"stream configured","target":"velm_stream::viewer::windows","level":"info",
//    "t_us":n,"width":"1920","height":"1080","epoch":"1","encoder":"..."}: every log record
//    whose event is "stream configured", "quality preference", "host", "viewer..." (the
//    viewer's statistics, "viewer failed"), "screen streaming stopped", "keyframe request" or
//    "keyframe sent", its key=value fields as strings ("host" and the keyframe events are
//    debug records of velm_stream::host and velm_stream::host::windows, turned on here).
//
// With --commands it reads stdin (a pipe or FIFO), one command a line, each answered by one
// line; EOF ends the reading, not the driver:
//   quality MODE   SetQuality{MODE} queued on every running controller session
//                  -> {"action":"quality","mode":"BestSpeed","queued":n,"t_us":n}
//   stop-stream    every host stream dropped, sessions kept
//                  -> {"action":"stop_stream","stopped":n,"t_us":n}
//   end [CODE]     end_all_sessions(CODE, LocalDisconnect by default)
//                  -> {"action":"end_all_sessions","code":"...","count":n}
//   second-viewer  one more viewer on the running controller session (instance 2, 3, ...)
//                  -> {"action":"second_viewer","session_id":S,"t_us":n}, then its viewer line
//   anything else  -> {"action":"error","command":"...","error":"..."}
//
// Exits 0 after an orderly stop, 1 when the core cannot start, 2 on bad arguments.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <unistd.h>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "driver_command.hpp"
#include "driver_options.hpp"
#include "event_json.hpp"
#include "media_json.hpp"
#include "media_log_sink.hpp"
#include "velm/base/log.hpp"
#include "velm/core/auth/password.hpp"
#include "velm/core/lib/core_runtime.hpp"
#include "velm/core/lib/start_core.hpp"
#include "velm/core/session/outgoing_connection.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/core/state/state_files.hpp"
#include "velm/media/linux/linux_media_platform.hpp"
#include "velm/net/crypto/hex.hpp"
#include "velm/proto/session_control.hpp"
#include "velm/stream/host/host_stream.hpp"
#include "velm/stream/host/host_threads.hpp"
#include "velm/stream/viewer/run_viewer.hpp"
#include "velm/testing/nat_probe_responder.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velm::testing::DriverOptions;
using ConnectResult =
    velm::expected<std::shared_ptr<velm::core::SessionHandle>, velm::core::OutgoingConnectError>;

// The driver's own log records (a viewer that failed), beside the core's.
constexpr velm::ModuleLog<"velm_test_driver"> kLog;

// One line per record, flushed at once so that a script sees it while the driver runs. Any
// thread: the strand, viewer threads and the media log sink print; lines never interleave.
void emit(const std::string& line) {
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void emit_driver(std::string_view what, std::string_view detail_key = {},
                 std::string_view detail = {}) {
  emit(velm::testing::driver_json(what, detail_key, detail));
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

// A timer that never expires, used as a wake-up: cancel() completes every wait pending on it
// and later waits block again. Waiters check their condition after each wake.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& executor) : timer_(executor) {
    timer_.expires_at(Clock::time_point::max());
  }
  asio::awaitable<void> wait() {
    asio::error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// The driver's state and tasks, all on one strand of the core runtime: the event pump, the
// connects, the timers of answers and ends, the lifetime and the signals. Every task sleeps
// on what it waits for (a channel, a timer, a signal); nothing polls.
class Driver {
 public:
  // `signals` was made before the core started, so that a signal during the start is kept
  // for the run.
  Driver(DriverOptions options, velm::core::CoreRuntime& runtime, velm::core::StartedCore core,
         asio::signal_set& signals)
      : options_(std::move(options)),
        runtime_(runtime),
        strand_(asio::make_strand(runtime.executor())),
        core_(std::move(core.shared)),
        events_(std::move(core.events)),
        signals_(signals),
        lifetime_(strand_),
        stopped_(strand_),
        changed_(strand_),
        end_timer_(strand_),
        commands_input_(strand_) {
    if (options_.x_display) {
      platform_ = velm::media::linux_media_platform({*options_.x_display});
    }
    if (options_.connect_to) {
      attempts_ = options_.passwords.empty() ? 1 : options_.passwords.size();
    }
  }

  // Runs until the lifetime, a signal or the exit condition; returns why it stopped. From a
  // thread that is not the runtime's.
  std::string run() { return asio::co_spawn(strand_, run_on_strand(), asio::use_future).get(); }

  // The bridge's shutdown order: every session told to end, the rendezvous client stopped, a
  // moment for the last messages (still printed as they come), then the endpoint closed
  // before its socket; `last_line` is printed after the last event. From a thread that is not
  // the runtime's.
  void shutdown(std::string last_line) {
    asio::co_spawn(strand_, stop_tasks_and_linger(), asio::use_future).get();
    if (core_->endpoint) {
      auto endpoint = *core_->endpoint;
      endpoint.close_endpoint(0, "shutdown");
      auto stopped = asio::co_spawn(runtime_.executor(), endpoint.stop(), asio::use_future);
      if (stopped.wait_for(5s) != std::future_status::ready) {
        asio::co_spawn(
            strand_,
            emit_on_strand(velm::testing::driver_json("warning", "endpoint", "did not stop")),
            asio::use_future)
            .get();
      }
    }
    if (core_->socket) core_->socket->close();
    // The pump ends; what is queued after it is printed here, on the strand, and then
    // `last_line`.
    asio::co_spawn(strand_, stop_pump(std::move(last_line)), asio::use_future).get();
    // Every session was told to end, so each viewer returns; nothing adds a viewer after the
    // pump stopped. The host streams were dropped, so their threads end by themselves; none
    // may outlive the runtime they use.
    for (auto& viewer : viewers_) viewer.join();
    if (!velm::stream::wait_for_host_threads(5s)) {
      emit_driver("warning", "media", "host threads still running");
    }
  }

 private:
  asio::awaitable<std::string> run_on_strand() {
    asio::co_spawn(strand_, pump_events(),
                   asio::bind_cancellation_slot(pump_cancel_.slot(), asio::detached));
    if (options_.connect_to) asio::co_spawn(strand_, connects(), asio::detached);
    if (options_.commands) asio::co_spawn(strand_, read_commands(), asio::detached);
    signals_.async_wait(asio::bind_executor(strand_, [this](const asio::error_code& ec, int) {
      if (!ec) finish("signal");
    }));
    lifetime_.expires_after(options_.lifetime);
    lifetime_.async_wait([this](const asio::error_code& ec) {
      if (!ec) finish("lifetime");
    });
    while (!reason_) co_await stopped_.wait();
    co_return *reason_;
  }

  // The first reason wins; the run ends with it.
  void finish(std::string reason) {
    if (reason_) return;
    reason_ = std::move(reason);
    stopped_.notify();
  }

  asio::awaitable<void> emit_on_strand(std::string line) {
    emit(line);
    co_return;
  }

  asio::awaitable<void> stop_tasks_and_linger() {
    stopping_ = true;
    signals_.cancel();
    lifetime_.cancel();
    end_timer_.cancel();
    for (auto& answer : answer_timers_) answer->cancel();
    std::error_code ignored_close;
    commands_input_.close(ignored_close);
    // The streams stop sending before their sessions end, as when the app quits.
    hosts_.clear();
    const size_t told =
        velm::core::end_all_sessions(*core_, velm::proto::SessionEndCode::LocalDisconnect);
    if (told > 0) emit_end_all("LocalDisconnect", told);
    core_->stop_flag->send(true);
    asio::steady_timer linger(strand_, 300ms);
    asio::error_code ignored;
    co_await linger.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  asio::awaitable<void> stop_pump(std::string last_line) {
    pump_cancel_.emit(asio::cancellation_type::terminal);
    drain_events();
    emit(last_line);
    co_return;
  }

  // Prints and handles every event queued now; the pump, waiting on the channel, finds them
  // gone and waits on.
  void drain_events() {
    while (auto event = events_.try_receive()) {
      emit(velm::testing::event_json(*event));
      handle(*event);
    }
  }

  asio::awaitable<void> pump_events() {
    for (;;) {
      auto event = co_await events_.receive();
      if (!event) co_return;
      emit(velm::testing::event_json(*event));
      handle(*event);
    }
  }

  void handle(const velm::core::EngineEvent& event) {
    using E = velm::core::EngineEvent;
    if (const auto* status = std::get_if<E::Status>(&event.value)) {
      online_ = status->status.kind == velm::core::RendezvousStatus::Kind::Online;
      changed_.notify();
    } else if (const auto* request = std::get_if<E::IncomingRequest>(&event.value)) {
      if (options_.approval != velm::testing::ApprovalPolicy::Ignore && !stopping_) {
        asio::co_spawn(strand_, answer_after_delay(request->session_id), asio::detached);
      }
    } else if (const auto* started = std::get_if<E::SessionStarted>(&event.value)) {
      running_.insert(started->snapshot.session_id);
      if (platform_ && !stopping_) start_media(started->snapshot);
      if (options_.end_after && !stopping_) schedule_end(Clock::now() + *options_.end_after);
    } else if (const auto* ended = std::get_if<E::SessionEnded>(&event.value)) {
      running_.erase(ended->session_id);
      hosts_.erase(ended->session_id);
      controllers_.erase(ended->session_id);
      ++ended_;
      if (options_.exit_after_ended && ended_ >= *options_.exit_after_ended) finish("ended");
      check_done();
    }
  }

  // What the app's event pump does on SessionStarted: a host stream on the controlled side, a
  // viewer on the controller side.
  void start_media(const velm::core::SessionSnapshot& snapshot) {
    auto session = velm::core::find_session(*core_, snapshot.session_id);
    if (!session) {
      emit_driver("warning", "media", "the session ended before its media started");
      return;
    }
    if (snapshot.role == velm::proto::PeerRole::Controlled) {
      hosts_.emplace(snapshot.session_id,
                     velm::stream::start_host_stream(
                         runtime_.executor(), session, velm::stream::HostSettings{},
                         velm::stream::HostEnvironment{*platform_, velm::media::MediaTimings{}}));
    } else if (snapshot.role == velm::proto::PeerRole::Controller) {
      controllers_[snapshot.session_id] = session;
      start_viewer(session, snapshot.session_id);
    }
  }

  // run_viewer on a thread of its own, as the app's viewer thread: statistics and the result
  // printed; a failure logged and the session ended with InternalError.
  void start_viewer(std::shared_ptr<velm::core::SessionHandle> session,
                    const velm::core::SessionId& id) {
    const uint32_t instance = ++viewer_instances_[id];
    viewers_.emplace_back([session = std::move(session), id, instance, platform = *platform_,
                           executor = runtime_.executor()] {
      velm::stream::ViewerOptions options;
      options.title = "VelmoraDesk";
      options.same_clock = false;
      options.on_stats = std::make_shared<const velm::stream::ViewerStatsCallback>(
          [id, instance](const velm::stream::ViewerStats& stats) {
            emit(velm::testing::viewer_stats_json(id, instance, stats,
                                                  velm::testing::monotonic_us()));
          });
      auto result =
          velm::stream::run_viewer(session, executor, std::move(options),
                                   velm::stream::ViewerEnvironment{platform, {}, nullptr});
      if (!result) {
        kLog->error("viewer failed error={}", result.error().message());
        velm::core::request_session_end(*session, velm::proto::SessionEndCode::InternalError);
      }
      emit(velm::testing::viewer_result_json(id, instance, result, velm::testing::monotonic_us()));
    });
  }

  // Stdin's commands, one a line, until EOF or the shutdown closes it.
  asio::awaitable<void> read_commands() {
    std::error_code ec;
    commands_input_.assign(::dup(STDIN_FILENO), ec);
    if (ec) {
      emit_driver("error", "commands", "stdin is not a pipe: " + ec.message());
      co_return;
    }
    std::string buffer;
    for (;;) {
      const auto [error, length] =
          co_await asio::async_read_until(commands_input_, asio::dynamic_buffer(buffer), '\n',
                                          asio::experimental::as_tuple(asio::use_awaitable));
      if (error || stopping_) co_return;
      const std::string line = buffer.substr(0, length);
      buffer.erase(0, length);
      run_command(line);
    }
  }

  void run_command(const std::string& line) {
    const size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return;  // a blank line is no command
    const std::string text = line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
    auto command = velm::testing::parse_driver_command(text);
    if (!command) {
      emit(velm::testing::command_error_json(text, command.error()));
      return;
    }
    using C = velm::testing::DriverCommand;
    if (const auto* quality = std::get_if<C::Quality>(&command->value)) {
      velm::proto::SetQuality set;
      set.set_mode(quality->mode);
      uint64_t queued = 0;
      for (const auto& [id, session] : controllers_) {
        if (velm::core::queue_control_message(*session, velm::proto::make_control_message(set))) {
          ++queued;
        }
      }
      emit(velm::testing::quality_json(quality->mode, queued, velm::testing::monotonic_us()));
    } else if (std::holds_alternative<C::StopStream>(command->value)) {
      const size_t stopped = hosts_.size();
      hosts_.clear();
      emit(velm::testing::stop_stream_json(stopped, velm::testing::monotonic_us()));
    } else if (const auto* end = std::get_if<C::End>(&command->value)) {
      const size_t told = velm::core::end_all_sessions(*core_, end->code);
      emit_end_all(velm::proto::SessionEndCode::Value_Name(end->code), told);
    } else if (std::holds_alternative<C::SecondViewer>(command->value)) {
      if (!platform_ || controllers_.empty()) {
        emit(velm::testing::command_error_json(text, "no controller session with media"));
        return;
      }
      const auto& [id, session] = *controllers_.begin();
      emit(velm::testing::second_viewer_json(id, velm::testing::monotonic_us()));
      start_viewer(session, id);
    }
  }

  void check_done() {
    if (options_.exit_when_done && connects_done_ && running_.empty()) finish("done");
  }

  // One connect after the other, each once the core is registered (before it the core would
  // answer NotRegistered) and `connect_interval` after the previous one returned.
  asio::awaitable<void> connects() {
    for (size_t attempt = 0; attempt < attempts_; ++attempt) {
      while (!online_) co_await changed_.wait();
      std::optional<std::string> password;
      if (!options_.passwords.empty()) password = options_.passwords[attempt];
      auto run = [](std::shared_ptr<velm::core::CoreShared> core, uint64_t target,
                    std::optional<std::string> pw,
                    bool relay_only) -> asio::awaitable<std::optional<ConnectResult>> {
        co_return co_await velm::core::connect_outgoing(std::move(core), target, std::move(pw),
                                                        requested_permissions(), relay_only);
      };
      auto connect =
          run(core_, *options_.connect_to, std::move(password), options_.connect_relay_only);
      auto result =
          co_await asio::co_spawn(runtime_.executor(), std::move(connect), asio::use_awaitable);
      // After the run ended nothing more is printed but the shutdown's own lines.
      if (stopping_) co_return;
      // The session's start was announced before the connect returned: it counts as running
      // before the connects count as done.
      drain_events();
      emit(velm::testing::connect_result_json(attempt + 1, *result));
      if (attempt + 1 < attempts_ && options_.connect_interval.count() > 0) {
        asio::steady_timer interval(strand_, options_.connect_interval);
        co_await interval.async_wait(asio::use_awaitable);
      }
    }
    connects_done_ = true;
    check_done();
  }

  asio::awaitable<void> answer_after_delay(velm::core::SessionId session_id) {
    auto timer = std::make_shared<asio::steady_timer>(strand_, options_.approval_delay);
    answer_timers_.insert(timer);
    asio::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    answer_timers_.erase(timer);
    if (ec || stopping_) co_return;
    const bool accept = options_.approval == velm::testing::ApprovalPolicy::Accept;
    const bool delivered =
        velm::core::answer_incoming_request(*core_, session_id, accept, std::nullopt);
    emit(velm::testing::answer_json(session_id, accept, delivered));
  }

  // Ends fall due in the order of the sessions' starts, so one timer set to the earliest
  // serves them all; every end due at once is one end_all_sessions.
  void schedule_end(Clock::time_point due) {
    ends_.push_back(due);
    if (!end_task_running_) {
      end_task_running_ = true;
      asio::co_spawn(strand_, end_when_due(), asio::detached);
    }
  }

  asio::awaitable<void> end_when_due() {
    while (!ends_.empty() && !stopping_) {
      end_timer_.expires_at(ends_.front());
      asio::error_code ec;
      co_await end_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (stopping_) break;
      const auto now = Clock::now();
      bool due = false;
      while (!ends_.empty() && ends_.front() <= now) {
        ends_.pop_front();
        due = true;
      }
      if (!due) continue;
      const size_t told = velm::core::end_all_sessions(*core_, options_.end_code);
      emit_end_all(velm::proto::SessionEndCode::Value_Name(options_.end_code), told);
    }
    end_task_running_ = false;
  }

  static void emit_end_all(std::string_view code, size_t count) {
    emit(velm::testing::end_all_json(code, count));
  }

  const DriverOptions options_;
  velm::core::CoreRuntime& runtime_;
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<velm::core::CoreShared> core_;
  velm::net::UnboundedReceiver<velm::core::EngineEvent> events_;

  // Everything below is touched on strand_ only.
  asio::signal_set& signals_;
  asio::steady_timer lifetime_;
  Wakeup stopped_;  // finish() was called
  Wakeup changed_;  // online_ changed
  asio::cancellation_signal pump_cancel_;
  std::optional<std::string> reason_;
  bool stopping_ = false;
  bool online_ = false;
  size_t attempts_ = 0;
  bool connects_done_ = false;  // every connect returned
  std::set<std::shared_ptr<asio::steady_timer>> answer_timers_;
  std::deque<Clock::time_point> ends_;
  asio::steady_timer end_timer_;
  bool end_task_running_ = false;
  std::set<velm::core::SessionId> running_;
  uint64_t ended_ = 0;

  // Media (with --x-display only).
  std::optional<velm::media::MediaPlatform> platform_;
  std::map<velm::core::SessionId, velm::stream::HostStream> hosts_;  // controlled sessions
  std::map<velm::core::SessionId, std::shared_ptr<velm::core::SessionHandle>> controllers_;
  std::map<velm::core::SessionId, uint32_t> viewer_instances_;
  // Joined by shutdown() once the pump has stopped: nothing adds one after it.
  std::vector<std::thread> viewers_;
  asio::posix::stream_descriptor commands_input_;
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
  auto logger = spdlog::stderr_color_mt("velm-test-driver");
  // Module loggers copy the default logger's sinks when first used, so the media events'
  // sink is in place before anything logs.
  if (options.x_display) {
    logger->sinks().push_back(std::make_shared<velm::testing::MediaLogSink>(emit));
  }
  spdlog::set_default_logger(logger);
  spdlog::cfg::load_env_levels();
  if (options.x_display) {
    // The host's per-period figures and keyframe events are debug records.
    for (const char* target : {"velm_stream::host", "velm_stream::host::windows"}) {
      auto module = velm::module_logger(target);
      module->set_level(std::min(module->level(), spdlog::level::debug));
    }
  }

  if (options.permanent_password && !store_permanent_password(options)) return 1;

  velm::core::CoreRuntime runtime;
  asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
  auto started = velm::core::start_core_blocking(runtime, core_config(options));
  if (!started) {
    emit_driver("error", "start", started.error().message());
    return 1;
  }
  {
    std::optional<std::string> local;
    if (auto address = started->shared->socket->demux_local_addr()) {
      local = velm::testing::endpoint_text(*address);
    }
    emit(velm::testing::started_json(local,
                                     velm::net::to_hex(started->shared->identity->public_key())));
  }

  Driver driver(std::move(options), runtime, std::move(*started), signals);
  const std::string why = driver.run();
  driver.shutdown(velm::testing::driver_json("stopped", "reason", why));
  // The core's tasks live until the process ends, as in the app: tasks that still sleep (an
  // offer's timer, a delayed alias release) hold channel ends whose waits belong to the
  // runtime's context, so the context is never destroyed under them.
  runtime.stop();
  runtime.join();
  std::fflush(stdout);
  std::_Exit(0);
}
