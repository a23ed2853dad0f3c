#include "velm/core/auth/spake2.hpp"

#include <algorithm>
#include <utility>

#include <sodium.h>

namespace velm::core::spake2 {

namespace {

// Hard-coded group constants of the variant; both are prime-order points.
constexpr std::array<uint8_t, 32> kM = {
    0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
    0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr std::array<uint8_t, 32> kN = {
    0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
    0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

constexpr std::string_view kPasswordInfo = "SPAKE2 pw";

void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

net::ByteView view(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool is_zero(const Scalar& s) { return sodium_is_zero(s.data(), s.size()) == 1; }

// w: HKDF output as a big-endian integer, reduced mod L.
Scalar password_scalar(net::ByteView password) {
  net::SecretBytes<48> okm;
  // Cannot fail: 48 bytes is far below the HKDF limit.
  (void)net::hkdf_sha256(net::ByteView{}, password, view(kPasswordInfo), okm.span());
  net::SecretBytes<64> wide;
  std::reverse_copy(okm.data(), okm.data() + okm.size(), wide.data());
  Scalar w;
  crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  return w;
}

}  // namespace

velm::expected<Scalar, net::CryptoError> Spake2::random_scalar() {
  ensure_sodium();
  for (;;) {
    net::SecretBytes<64> wide;
    if (auto ok = net::fill_random(wide.span()); !ok)
      return velm::unexpected(std::move(ok.error()));
    Scalar s;
    crypto_core_ed25519_scalar_reduce(s.data(), wide.data());
    if (!is_zero(s)) return s;
  }
}

velm::expected<Spake2, net::CryptoError> Spake2::start(Side side, net::ByteView password,
                                                       net::ByteView id_a, net::ByteView id_b,
                                                       Scalar scalar) {
  ensure_sodium();
  Spake2 s;
  s.side_ = side;
  s.w_ = password_scalar(password);
  s.secret_ = std::move(scalar);
  {
    net::Digest pw_hash = net::sha256_parts({password});
    std::copy(pw_hash.begin(), pw_hash.end(), s.password_hash_.data());
    sodium_memzero(pw_hash.data(), pw_hash.size());
  }
  s.id_a_hash_ = net::sha256_parts({id_a});
  s.id_b_hash_ = net::sha256_parts({id_b});

  const auto& blind = side == Side::A ? kM : kN;
  net::SecretBytes<32> xg;
  net::SecretBytes<32> wm;
  if (crypto_scalarmult_ed25519_base_noclamp(xg.data(), s.secret_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(wm.data(), s.w_.data(), blind.data()) != 0 ||
      crypto_core_ed25519_add(s.message_.data() + 1, xg.data(), wm.data()) != 0) {
    return velm::unexpected(net::CryptoError(net::CryptoError::Malformed{"SPAKE2 scalar"}));
  }
  s.message_[0] = static_cast<uint8_t>(side);
  return s;
}

velm::expected<SharedKey, FinishError> Spake2::finish(net::ByteView peer_message) && {
  // Take everything out of *this so the secrets are wiped on every way out.
  Spake2 self = std::move(*this);
  if (peer_message.size() != kMessageLen) return velm::unexpected(FinishError::WrongLength);
  const Side peer_side = self.side_ == Side::A ? Side::B : Side::A;
  if (peer_message[0] != static_cast<uint8_t>(peer_side)) {
    return velm::unexpected(FinishError::WrongSide);
  }
  const uint8_t* peer_point = peer_message.data() + 1;
  if (crypto_core_ed25519_is_valid_point(peer_point) != 1) {
    return velm::unexpected(FinishError::InvalidPoint);
  }
  // The peer blinded with the other constant.
  const auto& peer_blind = peer_side == Side::A ? kM : kN;
  net::SecretBytes<32> w_blind;
  net::SecretBytes<32> unblinded;
  net::SecretBytes<32> k;
  if (crypto_scalarmult_ed25519_noclamp(w_blind.data(), self.w_.data(), peer_blind.data()) != 0 ||
      crypto_core_ed25519_sub(unblinded.data(), peer_point, w_blind.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), self.secret_.data(), unblinded.data()) != 0) {
    return velm::unexpected(FinishError::Degenerate);
  }
  const uint8_t* x_star = self.side_ == Side::A ? self.message_.data() + 1 : peer_point;
  const uint8_t* y_star = self.side_ == Side::A ? peer_point : self.message_.data() + 1;
  net::Digest key = net::sha256_parts({
      self.password_hash_.span(),
      self.id_a_hash_,
      self.id_b_hash_,
      net::ByteView(x_star, 32),
      net::ByteView(y_star, 32),
      k.span(),
  });
  SharedKey out;
  std::copy(key.begin(), key.end(), out.data());
  sodium_memzero(key.data(), key.size());
  return out;
}

}  // namespace velm::core::spake2
