#include "velm/core/one_time_password.hpp"

#include <optional>
#include <utility>

#include "blocking_job.hpp"
#include "velm/core/core_shared.hpp"

namespace velm::core {

asio::awaitable<velm::expected<OneTimePassword, RenewalError>> make_one_time_password(
    std::shared_ptr<CoreShared> core) {
  auto text = core->generate_password();
  if (!text) co_return velm::unexpected(RenewalError{text.error().message()});
  auto job = [make = core->make_credential, password = *text] {
    return make(password, kOneTimeSlot);
  };
  auto result = detail::start_blocking(core->executor, core->blocking, std::move(job));
  auto stretched = co_await detail::job_outcome(result);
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

}  // namespace velm::core
