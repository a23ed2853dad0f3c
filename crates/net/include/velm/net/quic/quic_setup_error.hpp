// Error of the QUIC and TLS set-up helpers.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "velm/base/error_variant.hpp"
#include "velm/net/crypto/crypto_error.hpp"

namespace velm::net {

// The cases of QuicSetupError.
struct QuicSetupErrorCases {
  struct Crypto {
    CryptoError error;
    bool operator==(const Crypto&) const = default;
  };
  struct Quic {
    std::string text;
    bool operator==(const Quic&) const = default;
  };
  struct Exporter {
    bool operator==(const Exporter&) const = default;
  };
  using Case = std::variant<Crypto, Quic, Exporter>;
};

// Exactly one case; message() gives the display text, debug() the case name and payload.
class QuicSetupError : public velm::ErrorVariant<QuicSetupErrorCases> {
 public:
  using ErrorVariant::ErrorVariant;

  // The CryptoError's own text, "TLS configuration is not usable for QUIC: {}" or
  // "TLS exporter unavailable".
  std::string message() const;
  std::string debug() const;
};

// The display text of `error` (same as error.message()).
std::string format_quic_setup_error(const QuicSetupError& error);

}  // namespace velm::net
