// The session binding (a TLS exporter value both ends of one connection share) and the
// six-digit verification code both users compare.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "velm/base/expected.hpp"
#include "velm/core/auth/auth_error.hpp"

namespace velm::core {

// 32 bytes of TLS 1.3 exporter output for labels::kSessionBindingExporter, empty context.
using SessionBinding = std::array<uint8_t, 32>;

inline constexpr uint32_t kVerificationCodeModulus = 1'000'000;

// The code for the four derived bytes: little-endian u32 modulo 1,000,000.
uint32_t verification_code_from_bytes(std::span<const uint8_t, 4> derived);

// HKDF-SHA256 (no salt, the binding as key material, labels::kVerificationCode as info,
// 4 bytes), read as above. Crypto only if the key derivation fails, which it cannot for 4
// bytes.
velm::expected<uint32_t, AuthError> derive_sas(const SessionBinding& binding);

// "ddd ddd" with leading zeros: 5042 gives "005 042". Codes of 1,000,000 and above are
// reduced first so that the text is always 7 characters.
std::string format_sas(uint32_t code);

}  // namespace velm::core
