// Error of the QUIC and TLS set-up helpers.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "velm/net/crypto/crypto_error.hpp"

namespace velm::net {

// A tagged union; message() gives the display text, debug() the member name and payload.
class QuicSetupError {
 public:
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
  using Value = std::variant<Crypto, Quic, Exporter>;

  template <class Member>
  requires std::is_constructible_v<Value, Member> QuicSetupError(Member member)
      : value(std::move(member)) {}

  // The CryptoError's own text, "TLS configuration is not usable for QUIC: {}" or
  // "TLS exporter unavailable".
  std::string message() const;
  std::string debug() const;

  bool operator==(const QuicSetupError&) const = default;

  Value value;
};

// The display text of `error` (same as error.message()).
std::string format_quic_setup_error(const QuicSetupError& error);

}  // namespace velm::net
