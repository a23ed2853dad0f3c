#include "velm/core/state/permanent_password.hpp"

#include <utility>

#include <fmt/format.h>

#include "auth/password_copy.hpp"
#include "velm/core/state/core_shared.hpp"
#include "velm/net/async/blocking_job.hpp"
#include "velm/proto/utf8.hpp"

namespace velm::core {

namespace {

velm::unexpected<PermanentPasswordError> fail(std::string text) {
  return velm::unexpected(PermanentPasswordError{std::move(text)});
}

// Stores `credential` on the blocking pool: the save may wait for another one and for fsync,
// neither of which may hold a runtime worker.
asio::awaitable<velm::expected<void, PermanentPasswordError>> store(
    std::shared_ptr<CoreShared> core, std::optional<PasswordCredential> credential) {
  auto job = [core, credential = std::move(credential)] {
    return replace_permanent_credential(*core, credential);
  };
  auto stored = co_await net::run_blocking(core->executor, core->blocking, std::move(job));
  if (!stored) co_return fail("the permanent password could not be saved: " + stored.error());
  if (!*stored) co_return fail(stored->error().message());
  co_return velm::expected<void, PermanentPasswordError>{};
}

}  // namespace

velm::expected<void, StateFileError> replace_permanent_credential(
    CoreShared& core, std::optional<PasswordCredential> credential) {
  auto saved = core.permanent_password_writer.save(core.state_dir, credential, [&] {
    std::optional<PasswordCredential> previous;
    auto credentials = core.credentials.lock();
    // The old credential's last copy may go here; it is released after the lock with
    // `previous`.
    previous = std::exchange(credentials->permanent, std::move(credential));
  });
  if (!saved) return saved;
  core.limiter.lock()->reset_attempt_limiter();
  return {};
}

asio::awaitable<velm::expected<void, PermanentPasswordError>> set_permanent_password(
    std::shared_ptr<CoreShared> core, std::optional<std::string> password) {
  if (!password) co_return co_await store(core, std::nullopt);

  const auto typed = std::make_shared<detail::PasswordCopy>(*password);
  if (proto::count_utf8_scalars(typed->text()) < kMinPermanentPasswordChars) {
    co_return fail(fmt::format("the permanent password needs at least {} characters",
                               kMinPermanentPasswordChars));
  }
  auto job = [make = core->make_credential, typed] { return make(typed->text(), kPermanentSlot); };
  auto stretched = co_await net::run_blocking(core->executor, core->blocking, std::move(job));
  if (!stretched) co_return fail("password stretching did not complete");
  if (!*stretched) co_return fail(stretched->error().message());
  co_return co_await store(core, std::move(**stretched));
}

}  // namespace velm::core
