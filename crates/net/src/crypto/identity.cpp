#include "velm/net/crypto/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include <sodium.h>

#include "velm/net/crypto/private_file.hpp"

namespace velm::net {

namespace {

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; it only picks the fastest implementations.
  [[maybe_unused]] static const int initialised = sodium_init();
}

velm::unexpected<CryptoError> io_error(int err) {
  return velm::unexpected(
      CryptoError(CryptoError::Io{std::error_code(err, std::system_category())}));
}

}  // namespace

IdentityKey IdentityKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  IdentityKey key;
  crypto_sign_ed25519_seed_keypair(key.public_.data(), key.secret_.data(), seed.data());
  return key;
}

IdentityKey::IdentityKey(IdentityKey&& other) noexcept
    : secret_(other.secret_), public_(other.public_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

IdentityKey& IdentityKey::operator=(IdentityKey&& other) noexcept {
  if (this != &other) {
    secret_ = other.secret_;
    public_ = other.public_;
    sodium_memzero(other.secret_.data(), other.secret_.size());
  }
  return *this;
}

IdentityKey::~IdentityKey() { sodium_memzero(secret_.data(), secret_.size()); }

Signature IdentityKey::sign(ByteView message) const {
  Signature signature;
  static constexpr std::uint8_t kNothing = 0;
  crypto_sign_ed25519_detached(signature.data(), nullptr,
                               message.empty() ? &kNothing : message.data(), message.size(),
                               secret_.data());
  return signature;
}

velm::expected<void, CryptoError> verify_signature(const PublicKey& key, ByteView message,
                                                   std::span<const std::uint8_t, 64> signature) {
  ensure_sodium();
  static constexpr std::uint8_t kNothing = 0;
  if (crypto_sign_ed25519_verify_detached(signature.data(),
                                          message.empty() ? &kNothing : message.data(),
                                          message.size(), key.data()) != 0) {
    return velm::unexpected(CryptoError(CryptoError::BadSignature{}));
  }
  return {};
}

velm::expected<IdentityKey, CryptoError> generate_identity() {
  SecretBytes<32> seed;
  auto filled = fill_random(seed.span());
  if (!filled) return velm::unexpected(filled.error());
  return IdentityKey::from_seed(seed.span());
}

velm::expected<void, CryptoError> save_identity_key(const std::filesystem::path& path,
                                                    const IdentityKey& identity) {
  if (auto made = create_private_folders(path.parent_path()); !made) {
    return io_error(made.error().code.value());
  }
  if (auto written = write_file_atomically(path, identity.seed()); !written) {
    return io_error(written.error().code.value());
  }
  return {};
}

velm::expected<IdentityKey, CryptoError> load_or_create_identity(
    const std::filesystem::path& path) {
  // Read at most one byte more than a key so a huge file costs nothing; the buffer is wiped
  // whatever the outcome.
  SecretBytes<33> buffer;
  const auto read = read_file_into(path, std::span<uint8_t>(buffer.data(), buffer.size()));
  if (!read) {
    const int err = read.error().code.value();
    if (read.error().call != "open" || err != ENOENT) return io_error(err);
    auto identity = generate_identity();
    if (!identity) return identity;
    if (auto saved = save_identity_key(path, *identity); !saved) {
      return velm::unexpected(saved.error());
    }
    return identity;
  }
  const std::size_t total = *read;
  if (total != 32) {
    return velm::unexpected(CryptoError(CryptoError::Malformed{"identity key file"}));
  }
  return IdentityKey::from_seed(std::span<const std::uint8_t, 32>(buffer.data(), 32));
}

SecretBytes<48> identity_pkcs8(const IdentityKey& identity) {
  SecretBytes<48> document;
  std::memcpy(document.data(), kPkcs8Ed25519Prefix.data(), kPkcs8Ed25519Prefix.size());
  std::memcpy(document.data() + kPkcs8Ed25519Prefix.size(), identity.seed().data(), 32);
  return document;
}

std::vector<std::uint8_t> registration_message(ByteView challenge,
                                               std::span<const std::uint8_t, 32> exporter,
                                               std::uint64_t device_id) {
  // Sized once and filled by offset: GCC 12 misreads insert() after reserve() as an
  // overflow (-Wstringop-overflow) at -O2.
  std::vector<std::uint8_t> message(kRegistrationLabel.size() + challenge.size() + exporter.size() +
                                    8);
  auto out = std::copy(kRegistrationLabel.begin(), kRegistrationLabel.end(), message.begin());
  out = std::copy(challenge.begin(), challenge.end(), out);
  out = std::copy(exporter.begin(), exporter.end(), out);
  for (int i = 0; i < 8; ++i) *out++ = static_cast<std::uint8_t>(device_id >> (8 * i));
  return message;
}

Signature sign_registration(const IdentityKey& identity, ByteView challenge,
                            std::span<const std::uint8_t, 32> exporter, std::uint64_t device_id) {
  return identity.sign(registration_message(challenge, exporter, device_id));
}

}  // namespace velm::net
