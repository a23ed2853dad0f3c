#include "velm/testing/relay_token.hpp"

#include <chrono>

namespace velm::testing {
namespace {

constexpr std::size_t kFixedSize = kRelayTokenMagic.size() + 8 + 8 + 1;

void put_u64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint64_t get_u64(std::string_view bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | static_cast<uint8_t>(bytes[static_cast<std::size_t>(i)]);
  }
  return value;
}

net::ByteView view(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::optional<std::string> encode_relay_grant(const RelayGrant& grant) {
  if (grant.session_id.size() > kMaxRelaySessionIdSize) return std::nullopt;
  std::string out(kRelayTokenMagic);
  put_u64(out, grant.allocation_id);
  put_u64(out, grant.expires_unix_ms);
  out.push_back(static_cast<char>(grant.session_id.size()));
  out += grant.session_id;
  return out;
}

std::optional<RelayGrant> decode_relay_grant(std::string_view token) {
  if (token.size() < kFixedSize || token.substr(0, kRelayTokenMagic.size()) != kRelayTokenMagic) {
    return std::nullopt;
  }
  std::string_view rest = token.substr(kRelayTokenMagic.size());
  RelayGrant grant;
  grant.allocation_id = get_u64(rest.substr(0, 8));
  grant.expires_unix_ms = get_u64(rest.substr(8, 8));
  const std::size_t session_size = static_cast<uint8_t>(rest[16]);
  rest = rest.substr(17);
  if (rest.size() != session_size) return std::nullopt;
  grant.session_id = std::string(rest);
  return grant;
}

std::optional<proto::SignedRelayToken> mint_relay_token(const net::IdentityKey& issuer,
                                                        const RelayGrant& grant) {
  auto bytes = encode_relay_grant(grant);
  if (!bytes) return std::nullopt;
  const net::Signature signature = issuer.sign(view(*bytes));
  proto::SignedRelayToken token;
  token.set_token(std::move(*bytes));
  token.set_signature(std::string(signature.begin(), signature.end()));
  return token;
}

velm::expected<RelayGrant, proto::RelayBindStatus::Value> verify_relay_token(
    const proto::SignedRelayToken& token, std::span<const net::PublicKey> trusted,
    uint64_t now_unix_ms) {
  const std::string& signature = token.signature();
  if (signature.size() != 64) return velm::unexpected(proto::RelayBindStatus::InvalidToken);
  const std::span<const uint8_t, 64> signature_bytes(
      reinterpret_cast<const uint8_t*>(signature.data()), 64);
  bool signed_by_trusted = false;
  for (const net::PublicKey& key : trusted) {
    if (net::verify_signature(key, view(token.token()), signature_bytes)) {
      signed_by_trusted = true;
      break;
    }
  }
  if (!signed_by_trusted) return velm::unexpected(proto::RelayBindStatus::InvalidToken);
  auto grant = decode_relay_grant(token.token());
  if (!grant) return velm::unexpected(proto::RelayBindStatus::InvalidToken);
  if (grant->expires_unix_ms <= now_unix_ms) {
    return velm::unexpected(proto::RelayBindStatus::Expired);
  }
  return std::move(*grant);
}

uint64_t unix_now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t expiry_after(std::chrono::milliseconds validity) {
  return unix_now_ms() + (validity.count() < 0 ? 0 : static_cast<uint64_t>(validity.count()));
}

}  // namespace velm::testing
