// The pure rules by which the core's values cross the bridge: the texts of its enumerations,
// durations as whole milliseconds, bit rates, the session ID's read form and the app version.
// Every function takes plain numbers and never looks beyond its tables.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ratio>
#include <string_view>
#include <type_traits>

namespace velm::bridge {

// "controller" for role 1, "controlled" for every other role.
std::string_view role_text(int role);

// The DevicePlatform texts; a number outside 0..5 reads "unknown".
std::string_view platform_text(int platform);

// The PathKind texts; 0 (Unspecified) and any number outside 0..5 read "directLan".
std::string_view path_text(int path_kind);

// Enumeration member names with their first letter lower-cased: SessionEndCode,
// ConnectErrorReason and AuthFailureReason (MethodNotAllowed reads "passwordRequired"). A number
// outside the table reads "unspecified".
std::string_view session_end_reason_text(int code);
std::string_view refusal_reason_text(int reason);
std::string_view auth_failure_reason_text(int reason);

// What set_quality's mode text asks for: "bestQuality" and "bestSpeed" exactly, every other
// text Auto.
enum class QualityMode { Auto, BestQuality, BestSpeed };
QualityMode quality_mode(std::string_view text);

// `duration` in whole milliseconds (fractions dropped), at any precision; a negative duration
// (or NaN) reads 0 and one that does not fit in 64 bits reads `too_large`.
template <class Rep, class Period>
uint64_t whole_milliseconds(std::chrono::duration<Rep, Period> duration, uint64_t too_large) {
  using LongMs = std::chrono::duration<long double, std::milli>;
  const long double approx = std::chrono::duration_cast<LongMs>(duration).count();
  if (!(approx > 0)) return 0;
  // 2^64 is exact in long double; anything at or above it does not fit.
  if (approx >= 18446744073709551616.0L) return too_large;
  if constexpr (std::is_floating_point_v<Rep>) {
    return static_cast<uint64_t>(approx);
  } else {
    using Ms = std::chrono::duration<uint64_t, std::milli>;
    return std::chrono::duration_cast<Ms>(duration).count();
  }
}

// Durations that saturate (the Offline retry delay, the approval expiry).
template <class Rep, class Period>
uint64_t duration_ms(std::chrono::duration<Rep, Period> duration) {
  return whole_milliseconds(duration, std::numeric_limits<uint64_t>::max());
}

// A connect failure's retry-after: 0 when it does not fit.
template <class Rep, class Period>
uint64_t retry_after_ms(std::chrono::duration<Rep, Period> duration) {
  return whole_milliseconds(duration, 0);
}

// Bits per second as kilobits per second, truncated; 4294967295 when that needs more than
// 32 bits.
uint32_t bitrate_kbps(uint64_t bits_per_second);

// The read form of a session ID: two-byte pieces on character boundaries that read as a
// hexadecimal byte ("0a", "FF", "+a") contribute it, every other piece and an odd last byte
// are skipped; an ID when exactly 16 bytes result. `text` is valid UTF-8.
std::optional<std::array<uint8_t, 16>> parse_session_id(std::string_view text);

// The app version from a version text: parts split at dots read as major, minor and patch
// (unsigned decimal; a part that does not read as a number, or is missing, counts 0).
struct AppVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  bool operator==(const AppVersion&) const = default;
};
AppVersion app_version(std::string_view text);

// The library's own version text.
inline constexpr std::string_view kLibraryVersion = "0.1.0";

}  // namespace velm::bridge
