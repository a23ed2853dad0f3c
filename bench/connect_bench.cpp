// Connect time and resident memory of a controller, with whole cores over real sockets: the
// test rendezvous service, the test relay and three cores in this process, every one on
// 127.0.0.1, so the sessions take the direct path. The cores read every interface for their
// candidates, so this program runs only in a network namespace of its own:
//
//   testing/netns/run_in_netns.sh build/<preset>/bench/velm_connect_bench
//
// The controlled device holds a one-time and a permanent password, so every connect proves a
// password against two slots. One controller stretches them side by side (the default), the
// other one after the other (CoreConfig::parallel_stretching = false), the baseline. Each
// connect is timed from connect_outgoing to the started session; the session is then ended
// and both sides are left without sessions before the next connect.
//
// BM_ControllerResidentMemory runs first, on a fresh process: VmRSS and VmHWM of the process
// after the first connect and after the twentieth.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/cfg/env.h>
#include <spdlog/spdlog.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "velm/core/auth/password.hpp"
#include "velm/core/lib/core_runtime.hpp"
#include "velm/core/lib/start_core.hpp"
#include "velm/core/session/outgoing_connection.hpp"
#include "velm/core/session/session_handle.hpp"
#include "velm/core/state/state_files.hpp"
#include "velm/testing/rendezvous_service.hpp"
#include "velm/testing/test_relay.hpp"

namespace velm::core {
namespace {

using namespace std::chrono_literals;
using ConnectResult = velm::expected<std::shared_ptr<SessionHandle>, OutgoingConnectError>;

constexpr std::string_view kPermanentPassword = "correct horse battery";
constexpr int kConnects = 20;

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
uint64_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0 && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// True when the wrapper put this process into a network namespace of its own.
bool in_own_network_namespace() {
  const char* outer = std::getenv("VELM_OUTER_NETNS");
  if (outer == nullptr || *outer == '\0') return false;
  std::error_code error;
  const auto own = std::filesystem::read_symlink("/proc/self/ns/net", error);
  return !error && own.string() != outer;
}

struct Device {
  std::unique_ptr<CoreRuntime> runtime;
  std::shared_ptr<CoreShared> core;
  std::optional<net::UnboundedReceiver<EngineEvent>> events;  // set once started
  uint64_t id = 0;
};

// The service, the relay and the three devices, started once for every benchmark and never
// torn down: the cores' runtimes live to the end of the process, as in the app.
class World {
 public:
  static World& get() {
    static World* const world = new World();
    return *world;
  }

  // One connect with the permanent password, timed to the started session; the session is
  // ended and gone from both sides before it returns. Null on failure.
  std::optional<std::chrono::nanoseconds> connect_once(bool parallel) {
    Device& from = parallel ? parallel_controller_ : serial_controller_;
    auto run = [](std::shared_ptr<CoreShared> core,
                  uint64_t target) -> asio::awaitable<std::optional<ConnectResult>> {
      proto::Permissions requested;
      requested.set_view(true);
      requested.set_control(true);
      co_return co_await connect_outgoing(std::move(core), target, std::string(kPermanentPassword),
                                          requested, false);
    };
    const auto started = std::chrono::steady_clock::now();
    auto future =
        asio::co_spawn(from.runtime->executor(), run(from.core, controlled_.id), asio::use_future);
    if (future.wait_for(60s) != std::future_status::ready) std::abort();
    auto result = *future.get();
    const auto took = std::chrono::steady_clock::now() - started;
    if (!result) {
      std::fprintf(stderr, "connect failed: %s\n", result.error().debug().c_str());
      return std::nullopt;
    }
    request_session_end(**result, proto::SessionEndCode::LocalDisconnect);
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!session_has_ended(**result) || !list_sessions(*controlled_.core).empty()) {
      if (std::chrono::steady_clock::now() > limit) std::abort();
      std::this_thread::sleep_for(1ms);
    }
    drain(from);
    drain(controlled_);
    return took;
  }

 private:
  World() {
    service_ = velm::testing::RendezvousService::start(pool_.get_executor()).value();
    velm::testing::RelayOptions relay_options;
    relay_options.trusted_keys = {service_->public_key()};
    relay_options.lifetime = 3'600s;
    relay_ = velm::testing::TestRelay::start(pool_.get_executor(), relay_options).value();
    std::shared_ptr<velm::testing::TestRelay> shared_relay = relay_;
    service_->configure(
        [&](velm::testing::RendezvousKnobs& knobs) { knobs.relay = std::move(shared_relay); });
    controlled_ = start_device("controlled", true, true);
    parallel_controller_ = start_device("parallel", false, true);
    serial_controller_ = start_device("serial", false, false);
  }

  Device start_device(const std::string& name, bool with_permanent, bool parallel) {
    const auto dir = std::filesystem::path(folder_) / name;
    if (with_permanent) {
      auto credential = make_password_credential(kPermanentPassword, kPermanentSlot).value();
      if (!ensure_state_dir(dir) || !save_permanent_password(dir, credential)) std::abort();
    }
    CoreConfig config;
    config.data_dir = dir;
    config.server = service_->server_text();
    config.server_key = service_->public_key();
    config.bind_address = net::UdpEndpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    config.device_info.set_device_name(name);
    config.device_info.set_platform(proto::DevicePlatform::Linux);
    config.allowed_permissions = default_allowed_permissions();
    config.parallel_stretching = parallel;
    Device device;
    device.runtime = std::make_unique<CoreRuntime>();
    auto started = start_core_blocking(*device.runtime, std::move(config));
    if (!started) {
      std::fprintf(stderr, "%s did not start: %s\n", name.c_str(),
                   started.error().message().c_str());
      std::abort();
    }
    device.core = std::move(started->shared);
    device.events = std::move(started->events);
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (device.id == 0) {
      if (std::chrono::steady_clock::now() > limit) std::abort();
      while (auto event = device.events->try_receive()) {
        const auto* status = std::get_if<EngineEvent::Status>(&event->value);
        if (status != nullptr && status->status.kind == RendezvousStatus::Kind::Online) {
          device.id = status->status.device_id;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return device;
  }

  static void drain(Device& device) {
    while (device.events->try_receive()) {
    }
  }

  std::string folder_ = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velm-connect-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  asio::thread_pool pool_{2};
  std::unique_ptr<velm::testing::RendezvousService> service_;
  std::shared_ptr<velm::testing::TestRelay> relay_;
  Device controlled_;
  Device parallel_controller_;
  Device serial_controller_;
};

// Resident memory of the process after the first connect and after the twentieth, the
// controller stretching side by side. Counters in MiB; the ratio is the target (at most 1.2).
void BM_ControllerResidentMemory(benchmark::State& state) {
  if (!in_own_network_namespace()) {
    state.SkipWithError("runs only through testing/netns/run_in_netns.sh");
    return;
  }
  World& world = World::get();
  for (auto _ : state) {
    if (!world.connect_once(true)) {
      state.SkipWithError("connect failed");
      return;
    }
    const double rss_1 = static_cast<double>(status_kib("VmRSS")) / 1024;
    const double hwm_1 = static_cast<double>(status_kib("VmHWM")) / 1024;
    for (int i = 1; i < kConnects; ++i) {
      if (!world.connect_once(true)) {
        state.SkipWithError("connect failed");
        return;
      }
    }
    const double rss_20 = static_cast<double>(status_kib("VmRSS")) / 1024;
    const double hwm_20 = static_cast<double>(status_kib("VmHWM")) / 1024;
    state.counters["rss_after_1_MiB"] = rss_1;
    state.counters["hwm_after_1_MiB"] = hwm_1;
    state.counters["rss_after_20_MiB"] = rss_20;
    state.counters["hwm_after_20_MiB"] = hwm_20;
    state.counters["rss_ratio_20_to_1"] = rss_1 > 0 ? rss_20 / rss_1 : 0;
  }
}
BENCHMARK(BM_ControllerResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Every connect time of each order, for the ratio printed at the end.
std::vector<double> g_connect_ms[2];

// One connect per iteration, with the manual time the connect took; run with repetitions, the
// median of the repetitions is the figure.
void connect_time(benchmark::State& state, bool parallel) {
  if (!in_own_network_namespace()) {
    state.SkipWithError("runs only through testing/netns/run_in_netns.sh");
    return;
  }
  World& world = World::get();
  for (auto _ : state) {
    auto took = world.connect_once(parallel);
    if (!took) {
      state.SkipWithError("connect failed");
      return;
    }
    const double seconds = std::chrono::duration<double>(*took).count();
    state.SetIterationTime(seconds);
    g_connect_ms[parallel ? 1 : 0].push_back(seconds * 1000);
  }
}

// parallel:0 is the baseline (one stretch after the other), parallel:1 the default.
void BM_ConnectTwoSlots(benchmark::State& state) { connect_time(state, state.range(0) != 0); }
BENCHMARK(BM_ConnectTwoSlots)
    ->ArgName("parallel")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(kConnects)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", [](const std::vector<double>& v) {
      return *std::min_element(v.begin(), v.end());
    });

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace
}  // namespace velm::core

int main(int argc, char** argv) {
  // The cores log at warn unless SPDLOG_LEVEL says otherwise; a line per session would bury
  // the table.
  spdlog::set_level(spdlog::level::warn);
  spdlog::cfg::load_env_levels();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double serial = velm::core::median(velm::core::g_connect_ms[0]);
  const double parallel = velm::core::median(velm::core::g_connect_ms[1]);
  if (serial > 0 && parallel > 0) {
    std::printf("connect median of %zu: one by one %.1f ms, side by side %.1f ms, ratio %.2f\n",
                velm::core::g_connect_ms[1].size(), serial, parallel, parallel / serial);
  }
  std::fflush(stdout);
  // The cores' runtimes stay up to the end, as in the app.
  std::_Exit(0);
}
