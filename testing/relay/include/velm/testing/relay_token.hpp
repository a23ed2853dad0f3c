// The test relay's token: what the issuer (the test rendezvous service, or the relay program
// itself) grants, signed with its Ed25519 key. Devices pass it on without reading it.
//
// Token bytes: "VRT1", allocation ID (u64 little-endian), expiry in Unix milliseconds (u64
// little-endian), session ID length (one byte), session ID. The signature covers exactly
// these bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velm/base/expected.hpp"
#include "velm/net/crypto/identity.hpp"
#include "velm/proto/common.pb.h"
#include "velm/proto/rendezvous.pb.h"

namespace velm::testing {

// What a token lets its bearer do: bind to one allocation of a relay for one session, until
// the expiry.
struct RelayGrant {
  uint64_t allocation_id = 0;    // the relay socket it opens; 0 names a relay's shared port
  uint64_t expires_unix_ms = 0;  // binding at or after this moment gives Expired
  std::string session_id;        // pairs the two devices; at most 255 bytes

  friend bool operator==(const RelayGrant&, const RelayGrant&) = default;
};

inline constexpr std::string_view kRelayTokenMagic = "VRT1";
inline constexpr std::size_t kMaxRelaySessionIdSize = 255;

// The token bytes of `grant`; nullopt when the session ID is longer than 255 bytes.
std::optional<std::string> encode_relay_grant(const RelayGrant& grant);
// The grant in token bytes; nullopt for anything that is not exactly one encoded grant.
std::optional<RelayGrant> decode_relay_grant(std::string_view token);

// The encoded grant and its signature by `issuer`; nullopt as encode_relay_grant.
std::optional<proto::SignedRelayToken> mint_relay_token(const net::IdentityKey& issuer,
                                                        const RelayGrant& grant);

// The grant of a token that one of `trusted` signed and that has not expired at `now_unix_ms`.
// InvalidToken for a signature that is not 64 bytes or not by a trusted key, and for token
// bytes that are no grant; Expired when the expiry is not after `now_unix_ms`.
velm::expected<RelayGrant, proto::RelayBindStatus::Value> verify_relay_token(
    const proto::SignedRelayToken& token, std::span<const net::PublicKey> trusted,
    uint64_t now_unix_ms);

// The system clock in Unix milliseconds, the time base of token expiry.
uint64_t unix_now_ms();

// The expiry of a token valid for `validity` from now (a negative validity counts as 0).
uint64_t expiry_after(std::chrono::milliseconds validity);

}  // namespace velm::testing
