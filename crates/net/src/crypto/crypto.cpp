#include "velm/net/crypto/crypto.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sodium.h>

#include "velm/net/crypto/hex.hpp"
#include "velm/proto/unicode_space.hpp"

namespace velm::net {

namespace detail {
void wipe_bytes(void* data, std::size_t size) { sodium_memzero(data, size); }
}  // namespace detail

namespace {

// libsodium declares its input pointers non-null even for zero lengths.
const std::uint8_t* non_null(ByteView bytes) {
  static constexpr std::uint8_t kNothing = 0;
  return bytes.empty() ? &kNothing : bytes.data();
}

}  // namespace

Digest hmac_sha256_parts(ByteView key, ByteList parts) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, non_null(key), key.size());
  for (ByteView part : parts) {
    if (!part.empty()) crypto_auth_hmacsha256_update(&state, part.data(), part.size());
  }
  Digest out;
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

Digest hmac_sha256_parts(ByteView key, std::initializer_list<ByteView> parts) {
  return hmac_sha256_parts(key, ByteList(parts.begin(), parts.size()));
}

Digest sha256_parts(ByteList parts) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  for (ByteView part : parts) {
    if (!part.empty()) crypto_hash_sha256_update(&state, part.data(), part.size());
  }
  Digest out;
  crypto_hash_sha256_final(&state, out.data());
  return out;
}

Digest sha256_parts(std::initializer_list<ByteView> parts) {
  return sha256_parts(ByteList(parts.begin(), parts.size()));
}

velm::expected<void, CryptoError> hkdf_sha256(std::optional<ByteView> salt, ByteView ikm,
                                              ByteView info, std::span<std::uint8_t> out) {
  if (out.size() > kHkdfMaxOutput) {
    return velm::unexpected(CryptoError(CryptoError::Malformed{"HKDF output length"}));
  }
  if (out.empty()) return {};
  static constexpr std::array<std::uint8_t, 32> kZeroSalt{};
  SecretBytes<32> prk;
  Digest extracted = hmac_sha256_parts(salt ? *salt : ByteView(kZeroSalt), {ikm});
  std::memcpy(prk.data(), extracted.data(), 32);
  sodium_memzero(extracted.data(), extracted.size());

  SecretBytes<32> block;
  std::size_t previous_len = 0;  // T(0) is empty
  std::size_t written = 0;
  for (std::uint8_t counter = 1; written < out.size(); ++counter) {
    const std::uint8_t counter_byte[1] = {counter};
    Digest t = hmac_sha256_parts(
        prk.span(), {ByteView(block.data(), previous_len), info, ByteView(counter_byte)});
    std::memcpy(block.data(), t.data(), 32);
    sodium_memzero(t.data(), t.size());
    previous_len = 32;
    const std::size_t take = std::min<std::size_t>(32, out.size() - written);
    std::memcpy(out.data() + written, block.data(), take);
    written += take;
  }
  return {};
}

bool constant_time_eq(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

velm::expected<void, CryptoError> fill_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return velm::unexpected(CryptoError(CryptoError::Random{"unexpected situation"}));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

velm::expected<std::uint64_t, CryptoError> random_range(std::uint64_t low, std::uint64_t high) {
  return detail::random_range_with(low, high, []() -> velm::expected<std::uint64_t, CryptoError> {
    std::array<std::uint8_t, 8> raw;
    auto filled = fill_random(raw);
    if (!filled) return velm::unexpected(filled.error());
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | raw[i];
    return v;
  });
}

velm::expected<Key32, CryptoError> parse_hex_key(std::string_view text) {
  const CryptoError malformed(CryptoError::Malformed{"hex key"});
  text = proto::trim_unicode_space(text);
  Key32 key;
  if (!from_hex_into(text, key)) return velm::unexpected(malformed);
  return key;
}

}  // namespace velm::net
