// Hashes of the record mirrors: every record hashes all its fields, and every union its kind
// (the variant number) together with the fields of the variant it holds, so equal values hash
// equally.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velm/bridge_client/records.hpp"

namespace velm::bridge_client {

template <class T>
size_t hash_of(const T& value);

// Mixes `value`'s hash into `seed` (the boost::hash_combine rule over 64 bits).
template <class T>
void hash_combine(size_t& seed, const T& value) {
  seed ^= hash_of(value) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

// The hash of a union mirror: its kind, then the held variant's fields.
template <class... Variants>
size_t hash_union(const std::variant<Variants...>& value) {
  size_t seed = value.index();
  std::visit([&seed](const auto& held) { hash_combine(seed, held); }, value);
  return seed;
}

// std::hash where the standard library has one; byte lists element by element; unions by kind
// and fields; an absent optional differs from any present value.
template <class T>
struct HashOf {
  size_t operator()(const T& value) const { return std::hash<T>{}(value); }
};
template <>
struct HashOf<std::vector<uint8_t>> {
  size_t operator()(const std::vector<uint8_t>& bytes) const {
    size_t seed = bytes.size();
    for (uint8_t byte : bytes) hash_combine(seed, byte);
    return seed;
  }
};
template <class... Variants>
struct HashOf<std::variant<Variants...>> {
  size_t operator()(const std::variant<Variants...>& value) const { return hash_union(value); }
};
template <class T>
struct HashOf<std::optional<T>> {
  size_t operator()(const std::optional<T>& value) const {
    size_t seed = value.has_value();
    if (value) hash_combine(seed, *value);
    return seed;
  }
};

template <class T>
size_t hash_of(const T& value) {
  return HashOf<T>{}(value);
}

template <class... Fields>
size_t hash_fields(const Fields&... fields) {
  size_t seed = 0;
  (hash_combine(seed, fields), ...);
  return seed;
}

}  // namespace velm::bridge_client

// std::hash for a mirror, over the listed fields.
#define VELM_BRIDGE_CLIENT_HASH(Type, ...)                                 \
  template <>                                                              \
  struct std::hash<velm::bridge_client::Type> {                            \
    size_t operator()(const velm::bridge_client::Type& v) const noexcept { \
      [[maybe_unused]] const auto& [__VA_ARGS__] = v;                      \
      return velm::bridge_client::hash_fields(__VA_ARGS__);                \
    }                                                                      \
  };
#define VELM_BRIDGE_CLIENT_HASH_EMPTY(Type)                                          \
  template <>                                                                        \
  struct std::hash<velm::bridge_client::Type> {                                      \
    size_t operator()(const velm::bridge_client::Type&) const noexcept { return 0; } \
  };

VELM_BRIDGE_CLIENT_HASH(BridgeConfig, a, b, c, d, e, f, g, h)
VELM_BRIDGE_CLIENT_HASH(BridgePermissions, a, b, c, d, e, f, g)
VELM_BRIDGE_CLIENT_HASH(BridgeSession, a, b, c, d, e, f, g, h, i)
VELM_BRIDGE_CLIENT_HASH_EMPTY(status::Connecting)
VELM_BRIDGE_CLIENT_HASH(status::Online, a)
VELM_BRIDGE_CLIENT_HASH(status::Offline, a)
VELM_BRIDGE_CLIENT_HASH_EMPTY(status::Blocked)
VELM_BRIDGE_CLIENT_HASH_EMPTY(status::UpdateRequired)
VELM_BRIDGE_CLIENT_HASH(event::Status, a)
VELM_BRIDGE_CLIENT_HASH(event::IncomingRequest, a, b, c, d, e, f, g)
VELM_BRIDGE_CLIENT_HASH(event::IncomingWithdrawn, a)
VELM_BRIDGE_CLIENT_HASH(event::AwaitingApproval, a, b)
VELM_BRIDGE_CLIENT_HASH(event::SessionStarted, a)
VELM_BRIDGE_CLIENT_HASH(event::SessionEnded, a, b)
VELM_BRIDGE_CLIENT_HASH(event::VideoSize, a, b, c)
VELM_BRIDGE_CLIENT_HASH(event::CursorShape, a, b, c, d, e, f)
VELM_BRIDGE_CLIENT_HASH(event::CursorPosition, a, b, c, d)
VELM_BRIDGE_CLIENT_HASH(event::Stats, a, b, c, d, e, f)
VELM_BRIDGE_CLIENT_HASH(event::ShareScreen, a)
VELM_BRIDGE_CLIENT_HASH(event::OneTimePasswordChanged, a)
VELM_BRIDGE_CLIENT_HASH_EMPTY(connect_error::NotRegistered)
VELM_BRIDGE_CLIENT_HASH(connect_error::Refused, a)
VELM_BRIDGE_CLIENT_HASH_EMPTY(connect_error::Timeout)
VELM_BRIDGE_CLIENT_HASH_EMPTY(connect_error::NoPath)
VELM_BRIDGE_CLIENT_HASH(connect_error::AuthFailed, a, b, c)
VELM_BRIDGE_CLIENT_HASH_EMPTY(connect_error::VersionIncompatible)
VELM_BRIDGE_CLIENT_HASH(connect_error::Failed, a)
VELM_BRIDGE_CLIENT_HASH_EMPTY(connect_error::Cancelled)

#undef VELM_BRIDGE_CLIENT_HASH
#undef VELM_BRIDGE_CLIENT_HASH_EMPTY

// Unions: BridgeStatus, BridgeEvent and BridgeConnectError hash with hash_union (or hash_of).
