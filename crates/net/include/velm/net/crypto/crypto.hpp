// Stateless cryptographic helpers: hashes, MACs, HKDF, comparison, randomness, hex keys.
// Every function is re-entrant and safe on any thread; nothing here logs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "velm/base/expected.hpp"
#include "velm/net/crypto/crypto_error.hpp"

namespace velm::net {

using ByteView = std::span<const std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;
using Key32 = std::array<std::uint8_t, 32>;

// Byte strings consumed in order as if concatenated, without building one buffer.
using ByteList = std::span<const ByteView>;

// Fixed-size secret buffer that is wiped when destroyed or moved from.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    bytes_ = other.bytes_;
    other.wipe();
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }

 private:
  void wipe();  // sodium_memzero, defined out of line to keep <sodium.h> out of headers

  std::array<std::uint8_t, N> bytes_{};
};

namespace detail {
void wipe_bytes(void* data, std::size_t size);
}  // namespace detail

template <std::size_t N>
void SecretBytes<N>::wipe() {
  detail::wipe_bytes(bytes_.data(), N);
}

// HMAC-SHA256 (keys longer than 64 bytes are hashed first) over the concatenated parts.
Digest hmac_sha256_parts(ByteView key, ByteList parts);
Digest hmac_sha256_parts(ByteView key, std::initializer_list<ByteView> parts);

// SHA-256 over the concatenated parts.
Digest sha256_parts(ByteList parts);
Digest sha256_parts(std::initializer_list<ByteView> parts);

// Largest HKDF-SHA256 output (255 blocks of 32 bytes).
inline constexpr std::size_t kHkdfMaxOutput = 255 * 32;

// HKDF-SHA256 into `out`; no salt means 32 zero bytes. An output longer than kHkdfMaxOutput
// writes nothing and fails with Malformed("HKDF output length"); an empty one succeeds.
velm::expected<void, CryptoError> hkdf_sha256(std::optional<ByteView> salt, ByteView ikm,
                                              ByteView info, std::span<std::uint8_t> out);

// Equal lengths and bytes, in time that depends only on the length. Different lengths
// answer false at once; two empty strings are equal.
bool constant_time_eq(ByteView a, ByteView b);

// Fills `out` from getrandom(2); an empty buffer makes no call. A generator failure gives
// Random("unexpected situation").
velm::expected<void, CryptoError> fill_random(std::span<std::uint8_t> out);

// Uniform u64 in [low, high], both included, by rejection of biased draws. high < low gives
// Malformed("random range"); a generator failure its Random error.
velm::expected<std::uint64_t, CryptoError> random_range(std::uint64_t low, std::uint64_t high);

namespace detail {

// random_range over an injected source of 64-bit draws (tests script the draws).
template <class Draw>
velm::expected<std::uint64_t, CryptoError> random_range_with(std::uint64_t low, std::uint64_t high,
                                                             Draw draw) {
  if (high < low) return velm::unexpected(CryptoError(CryptoError::Malformed{"random range"}));
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  if (low == 0 && high == kMax) return draw();
  const std::uint64_t n = high - low + 1;
  const std::uint64_t limit = kMax - (kMax % n);
  for (;;) {
    velm::expected<std::uint64_t, CryptoError> d = draw();
    if (!d) return d;
    if (*d < limit) return low + (*d % n);
  }
}

}  // namespace detail

// 32 bytes from 64 hexadecimal digits (either case) after trimming Unicode white space.
// Anything else, including a sign character, gives Malformed("hex key").
velm::expected<Key32, CryptoError> parse_hex_key(std::string_view text);

}  // namespace velm::net
