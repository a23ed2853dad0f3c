// MACs that protect connectivity checks and their responses. No allocation: they run for
// every connectivity datagram.
#pragma once

#include <cstdint>
#include <string_view>

#include "velm/net/crypto/crypto.hpp"

namespace velm::net {

// Fixed label and tags shared with every peer.
inline constexpr std::string_view kCheckLabel = "velm-connectivity-check-v1";
inline constexpr std::uint8_t kCheckRequestTag = 0x01;
inline constexpr std::uint8_t kCheckResponseTag = 0x02;

// HMAC-SHA256(check_key, label ‖ request tag ‖ session ID ‖ role ‖ transaction ID (u32 LE) ‖
// sent_us (u64 LE)). Datagrams carry the first 16 bytes.
Digest check_request_mac(ByteView check_key, ByteView session_id, std::uint8_t sender_role,
                         std::uint32_t transaction_id, std::uint64_t sent_us);

// HMAC-SHA256(check_key, label ‖ response tag ‖ session ID ‖ transaction ID (u32 LE) ‖
// echoed_sent_us (u64 LE) ‖ observed IP bytes (4 or 16) ‖ observed port (u16 LE)).
Digest check_response_mac(ByteView check_key, ByteView session_id, std::uint32_t transaction_id,
                          std::uint64_t echoed_sent_us, ByteView observed_ip,
                          std::uint16_t observed_port);

}  // namespace velm::net
