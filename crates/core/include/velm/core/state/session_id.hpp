// The 16-byte session ID that the rendezvous service assigns, as a map key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velm::core {

using SessionId = std::array<uint8_t, 16>;

struct SessionIdHash {
  std::size_t operator()(const SessionId& id) const;
};

// The ID held in `bytes`; none unless there are exactly 16 of them.
std::optional<SessionId> session_id_from_bytes(std::span<const uint8_t> bytes);
// The same over a protobuf bytes field.
std::optional<SessionId> session_id_from_bytes(const std::string& bytes);

// 32 lower-case hexadecimal digits (log fields).
std::string session_id_hex(const SessionId& id);

}  // namespace velm::core
