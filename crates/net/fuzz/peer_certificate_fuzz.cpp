// The peer-facing decoders of the crypto helpers over arbitrary bytes: a peer's certificate
// (key extraction and verification under every policy) and a configured hex key. Never
// crashes; a key is accepted only when the certificate yields exactly that key, and a parsed
// hex key prints back to the same digits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velm/net/crypto/crypto.hpp"
#include "velm/net/crypto/hex.hpp"
#include "velm/net/tls/certificate.hpp"
#include "velm/net/tls/key_verifier.hpp"

namespace {

using velm::net::ByteView;
using velm::net::PeerKeyPolicy;

void check_certificate(ByteView der) {
  const auto key = velm::net::ed25519_key_from_certificate(der);
  const bool any = velm::net::verify_peer_key(PeerKeyPolicy::any_key(), der, 0).has_value();
  if (any != key.has_value()) __builtin_trap();
  if (velm::net::verify_peer_key(PeerKeyPolicy::any_key(), der, 1).has_value()) __builtin_trap();
  if (velm::net::verify_peer_key(PeerKeyPolicy::any_of({}), der, 0).has_value()) __builtin_trap();
  if (!key) return;
  if (!velm::net::verify_peer_key(PeerKeyPolicy::pinned(*key), der, 0).has_value()) {
    __builtin_trap();
  }
  auto other = *key;
  other[31] ^= 1;
  if (velm::net::verify_peer_key(PeerKeyPolicy::pinned(other), der, 0).has_value()) {
    __builtin_trap();
  }
}

void check_hex(std::string_view text) {
  const auto key = velm::net::parse_hex_key(text);
  if (!key) return;
  const std::string printed = velm::net::to_hex(*key);
  const auto again = velm::net::parse_hex_key(printed);
  if (!again || *again != *key) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_certificate(ByteView(data, size));
  check_hex(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
