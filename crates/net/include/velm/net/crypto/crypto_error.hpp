// Error of the identity and cryptographic helpers.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include "velm/base/error_variant.hpp"

namespace velm::net {

// The cases of CryptoError.
struct CryptoErrorCases {
  struct Malformed {
    std::string_view what;  // static description, e.g. "identity key file"
    bool operator==(const Malformed&) const = default;
  };
  struct BadSignature {
    bool operator==(const BadSignature&) const = default;
  };
  struct Random {
    std::string text;
    bool operator==(const Random&) const = default;
  };
  struct Certificate {
    std::string text;
    bool operator==(const Certificate&) const = default;
  };
  // A TLS library failure: the call that failed and its raw GnuTLS code.
  struct Tls {
    std::string_view call;
    int code;
    bool operator==(const Tls&) const = default;
  };
  struct Password {
    std::string text;
    bool operator==(const Password&) const = default;
  };
  struct Io {
    std::error_code code;
    bool operator==(const Io&) const = default;
  };
  using Case = std::variant<Malformed, BadSignature, Random, Certificate, Tls, Password, Io>;
};

// Exactly one case; message() gives the display text, debug() the case name and payload.
class CryptoError : public velm::ErrorVariant<CryptoErrorCases> {
 public:
  using ErrorVariant::ErrorVariant;

  // "malformed {}", "signature verification failed", "system randomness unavailable: {}",
  // "certificate generation failed: {}", "TLS configuration failed: {}",
  // "password hashing failed: {}", "key file: {}".
  std::string message() const;
  // Member name and payload, e.g. Malformed("hex key").
  std::string debug() const;
};

// The display text of `error` (same as error.message()).
std::string format_crypto_error(const CryptoError& error);

}  // namespace velm::net
