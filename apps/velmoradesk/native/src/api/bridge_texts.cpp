#include "bridge_texts.hpp"

#include <charconv>

namespace velm::bridge {
namespace {

template <size_t N>
std::string_view from_table(const std::array<std::string_view, N>& table, int number,
                            std::string_view otherwise) {
  if (number < 0 || static_cast<size_t>(number) >= N) return otherwise;
  return table[static_cast<size_t>(number)];
}

constexpr std::array<std::string_view, 6> kPlatforms = {"unknown", "windows", "macos",
                                                        "linux",   "android", "ios"};
constexpr std::array<std::string_view, 6> kPaths = {"directLan",     "directLan", "directIpv6",
                                                    "directPunched", "relayUdp",  "relayTcp"};
constexpr std::array<std::string_view, 10> kEndReasons = {
    "unspecified",   "localDisconnect", "remoteDisconnect",     "networkLost",
    "authFailed",    "rejectedByOwner", "terminatedByOperator", "timeout",
    "internalError", "protocolMismatch"};
constexpr std::array<std::string_view, 9> kRefusals = {
    "unspecified", "targetNotFound", "targetOffline", "targetNotAccepting", "blocked",
    "rateLimited", "timeout",        "selfConnect",   "versionIncompatible"};
constexpr std::array<std::string_view, 9> kAuthFailures = {
    "unspecified", "wrongPassword", "wrongTotp",        "rejectedByOwner", "approvalTimeout",
    "lockedOut",   "notAccepting",  "passwordRequired", "ticketInvalid"};

// Whether byte offset `pos` of valid UTF-8 `text` starts a character (or is its end).
bool on_boundary(std::string_view text, size_t pos) {
  return pos >= text.size() || (static_cast<uint8_t>(text[pos]) & 0xC0) != 0x80;
}

std::optional<uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

std::optional<uint8_t> hex_byte(char first, char second) {
  const auto low = hex_digit(second);
  if (!low) return std::nullopt;
  if (first == '+') return *low;
  const auto high = hex_digit(first);
  if (!high) return std::nullopt;
  return static_cast<uint8_t>(*high << 4 | *low);
}

uint32_t version_part(std::string_view part) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc() || end != part.data() + part.size() || part.empty()) return 0;
  return value;
}

}  // namespace

std::string_view role_text(int role) { return role == 1 ? "controller" : "controlled"; }

std::string_view platform_text(int platform) { return from_table(kPlatforms, platform, "unknown"); }

std::string_view path_text(int path_kind) { return from_table(kPaths, path_kind, "directLan"); }

std::string_view session_end_reason_text(int code) {
  return from_table(kEndReasons, code, "unspecified");
}

std::string_view refusal_reason_text(int reason) {
  return from_table(kRefusals, reason, "unspecified");
}

std::string_view auth_failure_reason_text(int reason) {
  return from_table(kAuthFailures, reason, "unspecified");
}

QualityMode quality_mode(std::string_view text) {
  if (text == "bestQuality") return QualityMode::BestQuality;
  if (text == "bestSpeed") return QualityMode::BestSpeed;
  return QualityMode::Auto;
}

uint32_t bitrate_kbps(uint64_t bits_per_second) {
  const uint64_t kbps = bits_per_second / 1000;
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(kbps > kMax ? kMax : kbps);
}

std::optional<std::array<uint8_t, 16>> parse_session_id(std::string_view text) {
  std::array<uint8_t, 16> id{};
  size_t count = 0;
  for (size_t pos = 0; pos + 2 <= text.size(); pos += 2) {
    if (!on_boundary(text, pos) || !on_boundary(text, pos + 2)) continue;
    const auto byte = hex_byte(text[pos], text[pos + 1]);
    if (!byte) continue;
    if (count == id.size()) return std::nullopt;  // more than 16 bytes
    id[count++] = *byte;
  }
  if (count != id.size()) return std::nullopt;
  return id;
}

AppVersion app_version(std::string_view text) {
  AppVersion version;
  uint32_t* parts[] = {&version.major, &version.minor, &version.patch};
  size_t index = 0;
  size_t start = 0;
  while (index < 3) {
    const size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    *parts[index++] = version_part(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return version;
}

}  // namespace velm::bridge
