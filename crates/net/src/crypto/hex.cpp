#include "velm/net/crypto/hex.hpp"

#include <sodium.h>

namespace velm::net {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out(hex_capacity(bytes.size()), '\0');
  out.resize(to_hex_into(bytes, out).size());
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string_view to_hex_into(std::span<const std::uint8_t> bytes, std::span<char> out) {
  // sodium_bin2hex aborts the process when the room is short; refuse before calling it.
  if (out.size() < hex_capacity(bytes.size())) return {};
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  return {out.data(), 2 * bytes.size()};
}

bool from_hex_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != 2 * out.size()) return false;
  if (out.empty()) return true;
  // No ignore set: decoding stops at the first non-digit, which the end check then refuses.
  std::size_t written = 0;
  const char* end = nullptr;
  const int rc =
      sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end);
  if (rc != 0 || written != out.size() || end != text.data() + text.size()) {
    sodium_memzero(out.data(), out.size());
    return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  if (!from_hex_into(text, out)) return std::nullopt;
  return out;
}

}  // namespace velm::net
