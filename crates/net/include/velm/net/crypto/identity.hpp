// The device's persistent Ed25519 identity key and the registration signature.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "velm/base/expected.hpp"
#include "velm/net/crypto/crypto.hpp"
#include "velm/net/crypto/crypto_error.hpp"

namespace velm::net {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// Ed25519 signing key made from a 32-byte seed. Immutable; move-only so the secret exists
// once, and wiped when destroyed. Share it by reference (or shared_ptr) across threads.
class IdentityKey {
 public:
  static IdentityKey from_seed(std::span<const std::uint8_t, 32> seed);

  IdentityKey(IdentityKey&& other) noexcept;
  IdentityKey& operator=(IdentityKey&& other) noexcept;
  IdentityKey(const IdentityKey&) = delete;
  IdentityKey& operator=(const IdentityKey&) = delete;
  ~IdentityKey();

  const PublicKey& public_key() const { return public_; }

  // The secret seed; a caller that copies it wipes its copy.
  std::span<const std::uint8_t, 32> seed() const {
    return std::span<const std::uint8_t, 32>(secret_.data(), 32);
  }

  // Pure Ed25519 signature of `message`; cannot fail.
  Signature sign(ByteView message) const;

 private:
  IdentityKey() = default;

  std::array<std::uint8_t, 64> secret_{};  // seed followed by the public key
  PublicKey public_{};
};

// True when `signature` is a valid Ed25519 signature of `message` under `key`; otherwise
// BadSignature.
velm::expected<void, CryptoError> verify_signature(const PublicKey& key, ByteView message,
                                                   std::span<const std::uint8_t, 64> signature);

// A new identity from the system random generator (Random on failure).
velm::expected<IdentityKey, CryptoError> generate_identity();

// Writes the raw 32-byte seed to `path` atomically: missing parent folders are created with
// mode 0700, the bytes go to a temporary file (mode 0600) in the same folder which is fsynced
// and renamed over `path`, then the folder is fsynced. A crash leaves either no key file or a
// complete one. Failure gives Io and removes the temporary file.
velm::expected<void, CryptoError> save_identity_key(const std::filesystem::path& path,
                                                    const IdentityKey& identity);

// Loads the key file; a missing file makes, saves and returns a new identity. A file that is
// not exactly 32 bytes gives Malformed("identity key file") and is left untouched; other read
// failures give Io. The read buffer is wiped.
velm::expected<IdentityKey, CryptoError> load_or_create_identity(const std::filesystem::path& path);

// The 48-byte PKCS#8 (RFC 8410, version 1, no public key) document of the identity.
inline constexpr std::array<std::uint8_t, 16> kPkcs8Ed25519Prefix = {
    0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
SecretBytes<48> identity_pkcs8(const IdentityKey& identity);

// The fixed text that starts every signed registration; the rendezvous service uses the same.
inline constexpr std::string_view kRegistrationLabel = "velm-registration-v1";

// label ‖ challenge ‖ exporter value ‖ device ID (u64 little-endian), one exact allocation.
std::vector<std::uint8_t> registration_message(ByteView challenge,
                                               std::span<const std::uint8_t, 32> exporter,
                                               std::uint64_t device_id);

// Ed25519 signature of registration_message(challenge, exporter, device_id).
Signature sign_registration(const IdentityKey& identity, ByteView challenge,
                            std::span<const std::uint8_t, 32> exporter, std::uint64_t device_id);

}  // namespace velm::net
