#include "velm/core/state/one_time_password.hpp"
#include "velm/base/log.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <asio/post.hpp>

#include "velm/core/state/core_shared.hpp"
#include "velm/net/async/blocking_job.hpp"
#include "velm/net/async/oneshot.hpp"
#include "velm/net/async/sleep.hpp"
#include "velm/net/async/task.hpp"

namespace velm::core {

namespace {

constexpr ModuleLog<"velm_core::session"> kLog;

// Sleeps `delay` unless the stop flag turns true first; true when it did.
asio::awaitable<bool> sleep_unless_stopped(net::WatchReceiver<bool>& stop,
                                           std::chrono::milliseconds delay) {
  // Closed (the core is gone) ends the wait too and counts as stopped.
  const auto stopped =
      co_await net::with_timeout(stop.wait_for([](bool value) { return value; }), delay);
  co_return stopped.has_value();
}

bool slot_zero_filled(const CoreShared& core) {
  return core.credentials.lock()->one_time.has_value();
}

}  // namespace

asio::awaitable<velm::expected<OneTimePassword, RenewalError>> make_one_time_password(
    std::shared_ptr<CoreShared> core) {
  auto text = core->generate_password();
  if (!text) co_return velm::unexpected(RenewalError{text.error().message()});
  auto job = [make = core->make_credential, password = *text] {
    return make(password, kOneTimeSlot);
  };
  auto stretched = co_await net::run_blocking(core->executor, core->blocking, std::move(job));
  if (!stretched) {
    co_return velm::unexpected(RenewalError{"password stretching did not complete"});
  }
  if (!*stretched) co_return velm::unexpected(RenewalError{stretched->error().message()});
  co_return OneTimePassword{std::move(*text), std::move(**stretched)};
}

std::string store_one_time_password(CoreShared& core, OneTimePassword password) {
  std::string text = password.text;
  std::optional<OneTimePassword> previous;
  {
    auto credentials = core.credentials.lock();
    previous = std::exchange(credentials->one_time, std::move(password));
    // Emitting never waits, and doing it under the lock orders the events as the stores: the
    // last OneTimePasswordChanged always names the password in force.
    emit_event(core, EngineEvent{EngineEvent::OneTimePasswordChanged{text}});
  }
  return text;
}

asio::awaitable<velm::expected<std::string, RenewalError>> renew_one_time_password(
    std::shared_ptr<CoreShared> core) {
  auto made = co_await make_one_time_password(core);
  if (!made) co_return velm::unexpected(made.error());
  co_return store_one_time_password(*core, std::move(*made));
}

bool consume_one_time_password(CoreShared& core, const PasswordCredential& proved) {
  {
    auto credentials = core.credentials.lock();
    auto& one_time = credentials->one_time;
    // Copies of one credential share its hash, so the address names this very credential: a
    // renewal made since the handshake copied it is a different one and stays.
    if (!one_time || proved.slot() != kOneTimeSlot ||
        one_time->credential.hash().data() != proved.hash().data()) {
      return false;
    }
    one_time.reset();
  }
  spawn_otp_renewal(core);
  return true;
}

void spawn_otp_renewal(CoreShared& core) {
  net::spawn_task(core.executor, renew_otp_after_use(core.shared_from_this()));
}

asio::awaitable<void> renew_otp_after_use(std::shared_ptr<CoreShared> core) {
  auto stop = core->stop_flag->subscribe();
  auto delay = core->timings.otp_retry_first;
  for (;;) {
    if (stop.borrow()) co_return;
    auto made = co_await make_one_time_password(core);
    if (made) {
      store_one_time_password(*core, std::move(*made));
      co_return;
    }
    kLog->warn("one-time password renewal failed error={} retry_in_ms={}", made.error().message(),
               delay.count());
    if (co_await sleep_unless_stopped(stop, delay)) co_return;
    // A rotation that stored a password meanwhile has done this task's work.
    if (slot_zero_filled(*core)) co_return;
    delay = std::min(delay * 2, core->timings.otp_retry_max);
  }
}

}  // namespace velm::core
