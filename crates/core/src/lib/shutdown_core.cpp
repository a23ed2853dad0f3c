#include "velm/core/lib/shutdown_core.hpp"
#include "velm/base/log.hpp"

#include <utility>

#include "velm/core/session/session_handle.hpp"
#include "velm/net/async/sleep.hpp"

namespace velm::core {

namespace {

constexpr ModuleLog<"velm_core::lib"> kLog;

}  // namespace

asio::awaitable<ShutdownReport> shutdown_core(std::shared_ptr<CoreShared> core,
                                              ShutdownTimings timings) {
  ShutdownReport report;
  report.sessions_told = end_all_sessions(*core, proto::SessionEndCode::LocalDisconnect);
  // A watch keeps the last value sent whether or not anyone watches now, so the rendezvous
  // client and a renewal retry that look at the flag later still see it set.
  core->stop_flag->send(true);
  co_await net::sleep_for(timings.linger);
  if (core->endpoint) {
    const net::QuicEndpoint endpoint = *core->endpoint;
    endpoint.close_endpoint(0, "shutdown");
    const auto idle = co_await net::with_timeout(endpoint.wait_endpoint_idle(), timings.idle_limit);
    report.endpoint_idle = idle.has_value();
  }
  kLog->info("core shut down sessions_told={} endpoint_idle={}", report.sessions_told,
             report.endpoint_idle);
  co_return report;
}

}  // namespace velm::core
