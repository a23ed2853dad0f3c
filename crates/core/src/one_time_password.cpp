#include "velm/core/one_time_password.hpp"

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/post.hpp>

#include "velm/core/core_shared.hpp"
#include "velm/net/oneshot.hpp"

namespace velm::core {

namespace {

// Starts `job` on `blocking`; its result arrives on the returned one-shot, which closes
// without a value when the job throws or is dropped unrun (the pool stopped). A plain
// function, not a coroutine: GCC 12 copies a closure parameter of a coroutine bitwise, which
// breaks captured strings.
template <class Job>
net::OneshotReceiver<std::invoke_result_t<Job&>> start_blocking(
    const asio::any_io_executor& waiter, const asio::any_io_executor& blocking, Job job) {
  using Result = std::invoke_result_t<Job&>;
  auto [sender, receiver] = net::make_oneshot<Result>(waiter);
  asio::post(blocking, [sender = std::move(sender), job = std::move(job)]() mutable {
    try {
      sender.send(job());
    } catch (const std::exception&) {
      // The dropped sender tells the waiter that the job did not complete.
    }
  });
  return std::move(receiver);
}

}  // namespace

asio::awaitable<velm::expected<OneTimePassword, RenewalError>> make_one_time_password(
    std::shared_ptr<CoreShared> core) {
  auto text = core->generate_password();
  if (!text) co_return velm::unexpected(RenewalError{text.error().message()});
  auto job = [make = core->make_credential, password = *text] {
    return make(password, kOneTimeSlot);
  };
  auto result = start_blocking(core->executor, core->blocking, std::move(job));
  auto stretched = co_await result.receive();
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
