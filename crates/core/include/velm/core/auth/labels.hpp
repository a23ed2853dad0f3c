// The fixed ASCII labels of the password exchange, the session binding and the verification
// code. Both ends of a session must use exactly these bytes: changing any of them is a
// protocol version change.
#pragma once

#include <string_view>

#include "velm/net/tls/tls_config.hpp"

namespace velm::core::labels {

// Prefixed to each side's Ed25519 key to form the SPAKE2 identities.
inline constexpr std::string_view kControllerIdentity = "velm-pake-identity-controller-v1";
inline constexpr std::string_view kControlledIdentity = "velm-pake-identity-controlled-v1";

// HKDF info of the per-slot confirm key (salt: the session binding).
inline constexpr std::string_view kConfirmKey = "velm-pake-confirm-key-v1";

// Prefixed to the transcript hash inside each confirmation MAC: a MAC covers the label of the
// role that sends it, so a confirmation can never be reflected back to its sender.
inline constexpr std::string_view kControllerRole = "velm-pake-confirm-controller-v1";
inline constexpr std::string_view kControlledRole = "velm-pake-confirm-controlled-v1";

// TLS 1.3 exporter label of the 32-byte session binding (empty context). The transport owns
// the exporter labels; this is the same constant, listed here with its six siblings.
inline constexpr std::string_view kSessionBindingExporter = net::kSessionBindingExporterLabel;

// HKDF info of the six-digit verification code.
inline constexpr std::string_view kVerificationCode = "velm-verification-code-v1";

namespace detail {
constexpr bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  }
  return !s.empty();
}
}  // namespace detail

static_assert(kControllerIdentity != kControlledIdentity);
static_assert(kControllerRole != kControlledRole);
// Equal lengths: neither label of a pair can be a prefix of the other, so label ‖ key (or
// label ‖ hash) strings of the two roles never coincide.
static_assert(kControllerIdentity.size() == kControlledIdentity.size());
static_assert(kControllerRole.size() == kControlledRole.size());
static_assert(detail::is_ascii(kControllerIdentity) && detail::is_ascii(kControlledIdentity) &&
              detail::is_ascii(kConfirmKey) && detail::is_ascii(kControllerRole) &&
              detail::is_ascii(kControlledRole) && detail::is_ascii(kSessionBindingExporter) &&
              detail::is_ascii(kVerificationCode));

}  // namespace velm::core::labels
