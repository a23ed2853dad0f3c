#include "velm/core/auth/session_binding.hpp"

#include <fmt/format.h>

#include "velm/core/auth/labels.hpp"
#include "velm/net/crypto/crypto.hpp"

namespace velm::core {

uint32_t verification_code_from_bytes(std::span<const uint8_t, 4> derived) {
  const uint32_t value =
      static_cast<uint32_t>(derived[0]) | static_cast<uint32_t>(derived[1]) << 8 |
      static_cast<uint32_t>(derived[2]) << 16 | static_cast<uint32_t>(derived[3]) << 24;
  return value % kVerificationCodeModulus;
}

velm::expected<uint32_t, AuthError> derive_sas(const SessionBinding& binding) {
  std::array<uint8_t, 4> derived{};
  const auto& label = labels::kVerificationCode;
  auto ok = net::hkdf_sha256(
      std::nullopt, binding,
      net::ByteView(reinterpret_cast<const uint8_t*>(label.data()), label.size()), derived);
  if (!ok) return velm::unexpected(AuthError(AuthError::Crypto{std::move(ok.error())}));
  return verification_code_from_bytes(derived);
}

std::string format_sas(uint32_t code) {
  code %= kVerificationCodeModulus;
  return fmt::format("{:03} {:03}", code / 1000, code % 1000);
}

}  // namespace velm::core
