// Hashing with a per-process random key, for tables whose keys a peer can influence.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "velm/net/crypto/crypto.hpp"

namespace velm::core::detail {

// splitmix64's finaliser.
inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Drawn once per process; 0 if the generator failed (the tables still work, unkeyed).
inline uint64_t process_hash_key() {
  static const uint64_t key = [] {
    std::array<uint8_t, 8> bytes{};
    uint64_t k = 0;
    if (net::fill_random(bytes)) std::memcpy(&k, bytes.data(), sizeof k);
    return k;
  }();
  return key;
}

inline uint64_t keyed_hash(std::span<const uint8_t> bytes) {
  uint64_t h = mix64(process_hash_key() ^ bytes.size());
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    h = mix64(h ^ word);
  }
  uint64_t tail = 0;
  if (i < bytes.size()) std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
  return mix64(h ^ tail ^ 0x8000000000000000ULL);
}

}  // namespace velm::core::detail
