// Renewal of the one-time password: a new text, stretched into the slot-0 credential on the
// blocking pool, stored and announced to the UI.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "velm/base/expected.hpp"
#include "velm/core/auth/password.hpp"

namespace velm::core {

struct CoreShared;

// Why a new one-time password could not be made: the random generator's or the stretching's
// own text, or "password stretching did not complete" when the job was lost.
struct RenewalError {
  std::string text;
  const std::string& message() const { return text; }
  friend bool operator==(const RenewalError&, const RenewalError&) = default;
};

// Makes a new one-time password (text and slot-0 credential) without storing it. The
// stretching runs on core->blocking; this task only waits for it. Cancelling the wait leaves
// the job to finish on its own and drops its result.
asio::awaitable<velm::expected<OneTimePassword, RenewalError>> make_one_time_password(
    std::shared_ptr<CoreShared> core);

// Puts `password` into slot 0, replacing what is there, and emits OneTimePasswordChanged
// while still holding the credentials lock, so that of two overlapping renewals the last event
// always names the password in force. Returns the text.
std::string store_one_time_password(CoreShared& core, OneTimePassword password);

// A new one-time password made, stored and announced; the new text. A failure changes
// nothing and sends no event.
asio::awaitable<velm::expected<std::string, RenewalError>> renew_one_time_password(
    std::shared_ptr<CoreShared> core);

// Called by the controlled-side handshake once a controller proved the password of slot 0:
// under the credentials lock, clears slot 0 only if it still holds exactly `proved` (not a
// renewal made meanwhile) and then spawns the renewal after use. True when it did; false when
// slot 0 no longer holds that credential (the password must then count as wrong).
bool consume_one_time_password(CoreShared& core, const PasswordCredential& proved);

// Spawns renew_otp_after_use once slot 0 was cleared. The clearing is consume_one_time_password's,
// under the credentials lock and only for the very credential that was proved: clearing here
// could wipe a renewal stored meanwhile.
void spawn_otp_renewal(CoreShared& core);

// Makes, stores and announces a new one-time password. A failed attempt is tried again after
// timings.otp_retry_first, doubling up to timings.otp_retry_max, until one succeeds, someone
// else stored a password meanwhile, or the core's stop flag turns true.
asio::awaitable<void> renew_otp_after_use(std::shared_ptr<CoreShared> core);

}  // namespace velm::core
