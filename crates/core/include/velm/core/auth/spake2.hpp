// SPAKE2 over the Edwards25519 prime-order group, in the widely deployed variant whose
// messages are a side byte ("A" or "B") and a 32-byte compressed point:
//   w  = HKDF-SHA256(salt empty, password, "SPAKE2 pw", 48 bytes) read big-endian, mod L
//   A: X* = x·G + w·M        B: Y* = y·G + w·N
//   key = SHA-256(SHA-256(pw) ‖ SHA-256(idA) ‖ SHA-256(idB) ‖ X* ‖ Y* ‖ K)
// with K = x·(Y* − w·N) on A and y·(X* − w·M) on B.
#pragma once

#include <array>
#include <cstdint>

#include "velm/base/expected.hpp"
#include "velm/net/crypto/crypto.hpp"
#include "velm/net/crypto/crypto_error.hpp"

namespace velm::core::spake2 {

enum class Side : uint8_t { A = 0x41, B = 0x42 };

inline constexpr size_t kMessageLen = 33;
using Message = std::array<uint8_t, kMessageLen>;
using Scalar = net::SecretBytes<32>;  // little-endian, reduced mod L
using SharedKey = net::SecretBytes<32>;

// Why the peer's message could not finish the exchange.
enum class FinishError {
  WrongLength,   // not 33 bytes
  WrongSide,     // the side byte is not the other side's
  InvalidPoint,  // not a point of the prime-order subgroup
  Degenerate,    // the group arithmetic gave the identity or a small-order point
};

// One side of one exchange. Move-only; every secret in it is wiped when it goes.
class Spake2 {
 public:
  // A uniformly drawn non-zero scalar from the system random generator.
  static velm::expected<Scalar, net::CryptoError> random_scalar();

  // Starts `side` with the secret `scalar` (random_scalar() in use; fixed values only for
  // known-answer tests). Fails only when the group arithmetic does (a zero scalar).
  static velm::expected<Spake2, net::CryptoError> start(Side side, net::ByteView password,
                                                        net::ByteView id_a, net::ByteView id_b,
                                                        Scalar scalar);

  // This side's message: the side byte and its point.
  const Message& message() const { return message_; }

  // Finishes with the peer's message; the instance is spent whatever the outcome.
  velm::expected<SharedKey, FinishError> finish(net::ByteView peer_message) &&;

  Spake2(Spake2&&) noexcept = default;
  Spake2& operator=(Spake2&&) noexcept = default;

 private:
  Spake2() = default;

  Side side_ = Side::A;
  Scalar secret_;
  Scalar w_;
  net::SecretBytes<32> password_hash_;
  net::Digest id_a_hash_{};
  net::Digest id_b_hash_{};
  Message message_{};
};

}  // namespace velm::core::spake2
