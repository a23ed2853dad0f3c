#include "velm/core/auth/password.hpp"

#include <cstring>
#include <limits>
#include <utility>

#include <argon2.h>
#include <sodium.h>

#include "auth/nfc.hpp"
#include "velm/core/auth/argon2_memory.hpp"
#include "velm/proto/session_control.hpp"

namespace velm::core {

PasswordCredential::PasswordCredential(uint32_t slot, std::vector<uint8_t> salt,
                                       uint32_t memory_kib, uint32_t iterations,
                                       uint32_t parallelism, StretchedHash hash)
    : slot_(slot),
      salt_(std::make_shared<const std::vector<uint8_t>>(std::move(salt))),
      memory_kib_(memory_kib),
      iterations_(iterations),
      parallelism_(parallelism),
      hash_(std::make_shared<const StretchedHash>(std::move(hash))) {}

velm::expected<std::string, net::CryptoError> generate_one_time_password() {
  std::string text;
  text.reserve(kOneTimePasswordLen);
  for (int i = 0; i < 8; ++i) {
    if (i == 4) text.push_back('-');
    auto index = net::random_range(0, kOneTimeAlphabet.size() - 1);
    if (!index) return velm::unexpected(std::move(index.error()));
    text.push_back(kOneTimeAlphabet[*index]);
  }
  return text;
}

bool stretch_parameters_acceptable(const StretchParameters& p) {
  return p.salt.size() == proto::kPasswordSaltLen && p.memory_kib >= proto::kMinArgon2MemoryKib &&
         p.memory_kib <= proto::kMaxArgon2MemoryKib &&
         p.iterations >= proto::kMinArgon2Iterations &&
         p.iterations <= proto::kMaxArgon2Iterations &&
         p.parallelism >= proto::kMinArgon2Parallelism &&
         p.parallelism <= proto::kMaxArgon2Parallelism;
}

velm::expected<StretchedHash, AuthError> stretch_password(std::string_view password,
                                                          const StretchParameters& parameters) {
  if (!stretch_parameters_acceptable(parameters)) {
    return velm::unexpected(AuthError(AuthError::BadParameters{}));
  }
  // Raw bytes that are not UTF-8 are never hashed: the two ends could not agree on them.
  auto normalized = detail::normalize_nfc(password);
  if (!normalized) return velm::unexpected(AuthError(AuthError::BadParameters{}));

  StretchedHash out;
  // libargon2 takes non-const pointers but reads only; the salt is copied into a local
  // buffer rather than casting away const.
  std::array<uint8_t, proto::kPasswordSaltLen> salt{};
  std::memcpy(salt.data(), parameters.salt.data(), salt.size());
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out.size());
  ctx.pwd = normalized->data();
  ctx.pwdlen = static_cast<uint32_t>(normalized->used());
  ctx.salt = salt.data();
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = parameters.iterations;
  ctx.m_cost = parameters.memory_kib;
  ctx.lanes = parameters.parallelism;
  ctx.threads = parameters.parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;  // the working memory is wiped by libargon2 itself
  ctx.allocate_cbk = allocate_argon2_memory;
  ctx.free_cbk = free_argon2_memory;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    sodium_memzero(out.data(), out.size());
    return velm::unexpected(AuthError(AuthError::BadParameters{}));
  }
  return out;
}

StretchParameters stretch_parameters_of(const proto::PasswordSlot& slot) {
  const std::string& salt = slot.salt();
  return StretchParameters{std::span(reinterpret_cast<const uint8_t*>(salt.data()), salt.size()),
                           slot.argon2_memory_kib(), slot.argon2_iterations(),
                           slot.argon2_parallelism()};
}

velm::expected<StretchedHash, AuthError> stretch_password(std::string_view password,
                                                          const proto::PasswordSlot& slot) {
  return stretch_password(password, stretch_parameters_of(slot));
}

velm::expected<PasswordCredential, AuthError> make_password_credential(std::string_view password,
                                                                       uint32_t slot) {
  std::vector<uint8_t> salt(kCredentialSaltLen);
  if (auto ok = net::fill_random(salt); !ok) {
    return velm::unexpected(AuthError(AuthError::Crypto{std::move(ok.error())}));
  }
  auto hash = stretch_password(
      password,
      StretchParameters{salt, kCredentialMemoryKib, kCredentialIterations, kCredentialParallelism});
  if (!hash) return velm::unexpected(std::move(hash.error()));
  return PasswordCredential(slot, std::move(salt), kCredentialMemoryKib, kCredentialIterations,
                            kCredentialParallelism, std::move(*hash));
}

std::vector<PasswordCredential> collect_password_slots(const Credentials& credentials) {
  std::vector<PasswordCredential> out;
  out.reserve(2);
  if (credentials.one_time) out.push_back(credentials.one_time->credential);
  if (credentials.permanent) out.push_back(*credentials.permanent);
  return out;
}

std::vector<proto::PasswordSlot> to_password_slots(
    std::span<const PasswordCredential> credentials) {
  std::vector<proto::PasswordSlot> out;
  out.reserve(credentials.size());
  for (const PasswordCredential& c : credentials) {
    proto::PasswordSlot& slot = out.emplace_back();
    slot.set_slot(c.slot());
    slot.set_salt(reinterpret_cast<const char*>(c.salt().data()), c.salt().size());
    slot.set_argon2_memory_kib(c.memory_kib());
    slot.set_argon2_iterations(c.iterations());
    slot.set_argon2_parallelism(c.parallelism());
  }
  return out;
}

}  // namespace velm::core
