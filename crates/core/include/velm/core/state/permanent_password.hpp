// Setting and removing the permanent password of a running core: the state file and the
// in-memory credential change together, one change at a time, and the failed-attempt limiter
// starts afresh after each.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "velm/base/expected.hpp"
#include "velm/core/auth/password.hpp"
#include "velm/core/state/state_files.hpp"

namespace velm::core {

struct CoreShared;

// The fewest characters (Unicode scalar values) a permanent password may have.
inline constexpr std::size_t kMinPermanentPasswordChars = 8;

// Why the permanent password was left as it was; message() is the text to show.
struct PermanentPasswordError {
  std::string text;
  const std::string& message() const { return text; }
  friend bool operator==(const PermanentPasswordError&, const PermanentPasswordError&) = default;
};

// Saves `credential` (none: deletes the file, a missing file being no error) through
// core.permanent_password_writer and, within the same turn of the writer, puts it into
// credentials.permanent (none: removes it); then resets the failed-attempt limiter. A failed
// save changes nothing else and returns the file's error. Takes the credentials lock and,
// after releasing it, the limiter's, never both. Blocking (a write with fsync): run it on the
// blocking pool. Thread-safe.
velm::expected<void, StateFileError> replace_permanent_credential(
    CoreShared& core, std::optional<PasswordCredential> credential);

// Sets the permanent password to `password`, or removes it for none. A password is counted
// as given (no trimming): fewer than kMinPermanentPasswordChars characters fail with "the
// permanent password needs at least 8 characters"; otherwise it is stretched into a slot-1
// credential by core->make_credential on the blocking pool (its failure: its own text; a job
// the pool dropped: "password stretching did not complete") and stored with
// replace_permanent_credential there too (its failure: the file error's text). Every copy of
// the password text made here is wiped once stretched. Sessions already running are not
// affected. Run it as a task on the core's runtime.
asio::awaitable<velm::expected<void, PermanentPasswordError>> set_permanent_password(
    std::shared_ptr<CoreShared> core, std::optional<std::string> password);

}  // namespace velm::core
