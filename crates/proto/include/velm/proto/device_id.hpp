// Device IDs: 9 to 12 decimal digits, no leading zero, the last digit a Damm check digit.
// The functions here are pure: no allocation, no locks, no logging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "velm/base/expected.hpp"

namespace velm::proto {

// A validated device ID; only check_device_id and parse_device_id make one.
class DeviceId {
 public:
  static constexpr uint64_t kMin = 100'000'006;  // smallest number that passes every check
  static constexpr uint64_t kMax = 999'999'999'999;

  constexpr uint64_t value() const { return value_; }
  friend constexpr bool operator==(DeviceId, DeviceId) = default;

 private:
  friend velm::expected<DeviceId, class DeviceIdError> check_device_id(uint64_t);
  friend velm::expected<DeviceId, class DeviceIdError> parse_device_id(std::string_view);
  constexpr explicit DeviceId(uint64_t value) : value_(value) {}
  uint64_t value_;
};

// Why a number or text is not a device ID. Carries no display text: callers decide what a
// user sees.
class DeviceIdError {
 public:
  enum class Kind { WrongLength, InvalidCharacter, LeadingZero, BadCheckDigit };

  static constexpr DeviceIdError WrongLength(size_t digit_count) {
    return DeviceIdError(Kind::WrongLength, digit_count);
  }
  static constexpr DeviceIdError InvalidCharacter() {
    return DeviceIdError(Kind::InvalidCharacter);
  }
  static constexpr DeviceIdError LeadingZero() { return DeviceIdError(Kind::LeadingZero); }
  static constexpr DeviceIdError BadCheckDigit() { return DeviceIdError(Kind::BadCheckDigit); }

  constexpr Kind kind() const { return kind_; }
  // Number of digits found; meaningful for WrongLength only (0 otherwise).
  constexpr size_t digit_count() const { return digit_count_; }
  friend constexpr bool operator==(DeviceIdError, DeviceIdError) = default;

 private:
  constexpr explicit DeviceIdError(Kind kind, size_t digit_count = 0)
      : kind_(kind), digit_count_(digit_count) {}
  Kind kind_;
  size_t digit_count_;
};

// Writes the decimal digits of `value` (each 0..9, most significant first) into `scratch`
// and returns the used front: 1 digit for 0, 20 for the largest 64-bit value.
std::span<uint8_t> device_id_digits(uint64_t value, std::span<uint8_t, 20> scratch);

// Validates a number the rendezvous service assigned: WrongLength (with the digit count)
// or BadCheckDigit, never InvalidCharacter or LeadingZero.
velm::expected<DeviceId, DeviceIdError> check_device_id(uint64_t value);

// Validates what a user typed or pasted: ASCII, Arabic-Indic, Extended Arabic-Indic and
// full-width digits (mixed freely), with blanks, hyphens, dashes and bidi marks skipped.
// Any other character, and any byte sequence that is not well-formed UTF-8, is
// InvalidCharacter. Texts of any length are safe: digits past the twelfth are only counted.
velm::expected<DeviceId, DeviceIdError> parse_device_id(std::string_view text);

}  // namespace velm::proto
