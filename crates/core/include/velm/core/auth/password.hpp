// Password credentials: one-time password generation, Argon2id stretching, and the slots the
// controlled side advertises.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velm/base/expected.hpp"
#include "velm/core/auth/auth_error.hpp"
#include "velm/net/crypto/crypto.hpp"
#include "velm/net/crypto/crypto_error.hpp"
#include "velm/proto/session_control.pb.h"

namespace velm::core {

// Slot numbers on the wire and in the permanent-password file.
inline constexpr uint32_t kOneTimeSlot = 0;
inline constexpr uint32_t kPermanentSlot = 1;

// The costs every credential made here uses (19 MiB, two passes, one lane).
inline constexpr uint32_t kCredentialMemoryKib = 19'456;
inline constexpr uint32_t kCredentialIterations = 2;
inline constexpr uint32_t kCredentialParallelism = 1;
inline constexpr size_t kCredentialSaltLen = 16;

// One-time passwords: 4 symbols, "-", 4 symbols from this alphabet (no I, L, O, 0 or 1).
inline constexpr std::string_view kOneTimeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr size_t kOneTimePasswordLen = 9;

using StretchedHash = net::SecretBytes<32>;

// The salt and costs of one stretching, borrowed from a credential or an advertised slot.
struct StretchParameters {
  std::span<const uint8_t> salt;
  uint32_t memory_kib = 0;
  uint32_t iterations = 0;
  uint32_t parallelism = 0;
};

// A stretched password. Immutable; copies share the salt and the hash, and the hash is wiped
// when the last copy goes. The hash never leaves the device.
class PasswordCredential {
 public:
  PasswordCredential(uint32_t slot, std::vector<uint8_t> salt, uint32_t memory_kib,
                     uint32_t iterations, uint32_t parallelism, StretchedHash hash);

  uint32_t slot() const { return slot_; }
  std::span<const uint8_t> salt() const { return *salt_; }
  uint32_t memory_kib() const { return memory_kib_; }
  uint32_t iterations() const { return iterations_; }
  uint32_t parallelism() const { return parallelism_; }
  std::span<const uint8_t, 32> hash() const { return hash_->span(); }
  StretchParameters parameters() const { return {*salt_, memory_kib_, iterations_, parallelism_}; }

 private:
  uint32_t slot_;
  std::shared_ptr<const std::vector<uint8_t>> salt_;
  uint32_t memory_kib_;
  uint32_t iterations_;
  uint32_t parallelism_;
  std::shared_ptr<const StretchedHash> hash_;
};

// The current one-time password: its text (shown to the user) and its credential.
struct OneTimePassword {
  std::string text;
  PasswordCredential credential;
};

// The credentials the controlled side holds. Plain data: its owner guards it with one mutex.
struct Credentials {
  std::optional<OneTimePassword> one_time;
  std::optional<PasswordCredential> permanent;
};

// A new one-time password such as "K7QM-2XPA" from the system random generator; the
// generator's error (and no partial text) when a draw fails.
velm::expected<std::string, net::CryptoError> generate_one_time_password();

// The salt and costs an advertised slot names, borrowed from it.
StretchParameters stretch_parameters_of(const proto::PasswordSlot& slot);

// True when the salt and costs lie within the bounds a controller accepts: a 16-byte salt,
// 8192 to 262144 KiB, 1 to 10 passes, 1 to 8 lanes.
bool stretch_parameters_acceptable(const StretchParameters& parameters);

// Argon2id v1.3 over the NFC form of `password` (32-byte output, no secret, no associated
// data). BadParameters for parameters out of bounds (checked before any work), a password that
// is not valid UTF-8, or an Argon2 failure. Every copy of the password made here is wiped.
// Slow by design: run it off the asynchronous runtime's worker threads.
velm::expected<StretchedHash, AuthError> stretch_password(std::string_view password,
                                                          const StretchParameters& parameters);
velm::expected<StretchedHash, AuthError> stretch_password(std::string_view password,
                                                          const proto::PasswordSlot& slot);

// A credential for `slot` with a fresh 16-byte salt and the costs above; Crypto when the
// random generator fails, BadParameters for a password that is not UTF-8. Blocking.
velm::expected<PasswordCredential, AuthError> make_password_credential(std::string_view password,
                                                                       uint32_t slot);

// Copies of the present credentials, one-time first. Call with the Credentials lock held.
std::vector<PasswordCredential> collect_password_slots(const Credentials& credentials);

// The advertised form of each credential, same order: slot, salt and costs, never the hash.
std::vector<proto::PasswordSlot> to_password_slots(std::span<const PasswordCredential> credentials);

}  // namespace velm::core
