// The error of password stretching and of the password exchange.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "velm/base/error_variant.hpp"
#include "velm/net/crypto/crypto_error.hpp"

namespace velm::core {

// The cases of AuthError.
struct AuthErrorCases {
  // A slot's salt or costs lie outside the stretching bounds, the password is not UTF-8, or
  // Argon2 itself failed: "unacceptable password parameters".
  struct BadParameters {
    friend bool operator==(const BadParameters&, const BadParameters&) = default;
  };
  // The controller could not finish SPAKE2 with the controlled side's message:
  // "password exchange failed".
  struct Pake {
    friend bool operator==(const Pake&, const Pake&) = default;
  };
  // No slot matched, or the controlled side's confirmation did not verify: "wrong password".
  struct WrongPassword {
    friend bool operator==(const WrongPassword&, const WrongPassword&) = default;
  };
  // A primitive failed; the text is the CryptoError's own.
  struct Crypto {
    net::CryptoError error;
    friend bool operator==(const Crypto&, const Crypto&) = default;
  };
  using Case = std::variant<BadParameters, Pake, WrongPassword, Crypto>;
};

class AuthError : public velm::ErrorVariant<AuthErrorCases> {
 public:
  using ErrorVariant::ErrorVariant;

  std::string message() const;
  // The variant name; Crypto adds the CryptoError's debug form in parentheses.
  std::string debug() const;
};

}  // namespace velm::core
