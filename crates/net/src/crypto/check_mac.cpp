#include "velm/net/crypto/check_mac.hpp"

#include <array>

namespace velm::net {

namespace {

template <std::size_t N, class U>
std::array<std::uint8_t, N> little_endian(U value) {
  std::array<std::uint8_t, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

ByteView label_bytes() {
  return ByteView(reinterpret_cast<const std::uint8_t*>(kCheckLabel.data()), kCheckLabel.size());
}

}  // namespace

Digest check_request_mac(ByteView check_key, ByteView session_id, std::uint8_t sender_role,
                         std::uint32_t transaction_id, std::uint64_t sent_us) {
  const std::uint8_t tag[1] = {kCheckRequestTag};
  const std::uint8_t role[1] = {sender_role};
  const auto txid = little_endian<4>(transaction_id);
  const auto sent = little_endian<8>(sent_us);
  return hmac_sha256_parts(check_key,
                           {label_bytes(), ByteView(tag), session_id, ByteView(role), txid, sent});
}

Digest check_response_mac(ByteView check_key, ByteView session_id, std::uint32_t transaction_id,
                          std::uint64_t echoed_sent_us, ByteView observed_ip,
                          std::uint16_t observed_port) {
  const std::uint8_t tag[1] = {kCheckResponseTag};
  const auto txid = little_endian<4>(transaction_id);
  const auto sent = little_endian<8>(echoed_sent_us);
  const auto port = little_endian<2>(observed_port);
  return hmac_sha256_parts(
      check_key, {label_bytes(), ByteView(tag), session_id, txid, sent, observed_ip, port});
}

}  // namespace velm::net
