#include "velm/core/state/session_id.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

#include "velm/net/crypto/hex.hpp"

namespace velm::core {

std::size_t SessionIdHash::operator()(const SessionId& id) const {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

std::optional<SessionId> session_id_from_bytes(std::span<const uint8_t> bytes) {
  SessionId id{};
  if (bytes.size() != id.size()) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

std::optional<SessionId> session_id_from_bytes(const std::string& bytes) {
  return session_id_from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string session_id_hex(const SessionId& id) { return net::to_hex(id); }

}  // namespace velm::core
