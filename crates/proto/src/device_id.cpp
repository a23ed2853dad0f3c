#include "velm/proto/device_id.hpp"

#include <algorithm>
#include <array>

#include "velm/proto/utf8.hpp"

namespace velm::proto {
namespace {

// The standard order-10 quasigroup of the Damm algorithm; row = running value, column =
// next digit.
constexpr std::array<std::array<uint8_t, 10>, 10> kDammTable = {{
    {0, 3, 1, 7, 5, 9, 8, 6, 4, 2},
    {7, 0, 9, 2, 1, 5, 4, 8, 6, 3},
    {4, 2, 0, 6, 8, 7, 1, 3, 5, 9},
    {1, 7, 5, 0, 9, 8, 3, 4, 2, 6},
    {6, 1, 2, 3, 0, 4, 5, 9, 7, 8},
    {3, 6, 7, 4, 2, 0, 9, 5, 8, 1},
    {5, 8, 6, 9, 7, 2, 0, 1, 3, 4},
    {8, 9, 4, 5, 3, 6, 2, 0, 1, 7},
    {9, 4, 3, 8, 6, 1, 7, 2, 0, 5},
    {2, 5, 8, 1, 4, 3, 6, 7, 9, 0},
}};

constexpr size_t kMinDigits = 9;
constexpr size_t kMaxDigits = 12;

bool damm_ok(std::span<const uint8_t> digits) {
  uint8_t interim = 0;
  for (uint8_t d : digits) interim = kDammTable[interim][d];
  return interim == 0;
}

// First code points of the four accepted digit sets; each holds ten consecutive digits.
constexpr std::array<char32_t, 4> kDigitBases = {0x0030, 0x0660, 0x06F0, 0xFF10};

std::optional<uint8_t> digit_value(char32_t c) {
  for (char32_t base : kDigitBases) {
    if (c >= base && c <= base + 9) return static_cast<uint8_t>(c - base);
  }
  return std::nullopt;
}

// The 23 characters skipped between digits: blanks, hyphens and dashes, and the bidi
// controls that copying a number out of right-to-left text brings along.
constexpr std::array<char32_t, 23> kSeparators = {
    0x0009, 0x0020, 0x002D,                  // tab, space, hyphen-minus
    0x00A0,                                  // no-break space
    0x061C,                                  // Arabic letter mark
    0x2009,                                  // thin space
    0x200E, 0x200F,                          // left-to-right and right-to-left marks
    0x2010, 0x2011, 0x2012, 0x2013,          // hyphen, non-breaking hyphen, figure and en dash
    0x202A, 0x202B, 0x202C, 0x202D, 0x202E,  // embeddings, pop, overrides
    0x202F,                                  // narrow no-break space
    0x2066, 0x2067, 0x2068, 0x2069,          // isolates
    0xFEFF,                                  // zero-width no-break space (byte order mark)
};

bool is_separator(char32_t c) {
  return std::find(kSeparators.begin(), kSeparators.end(), c) != kSeparators.end();
}

}  // namespace

std::span<uint8_t> device_id_digits(uint64_t value, std::span<uint8_t, 20> scratch) {
  size_t count = 0;
  do {
    scratch[count++] = static_cast<uint8_t>(value % 10);
    value /= 10;
  } while (value != 0);
  std::reverse(scratch.begin(), scratch.begin() + count);
  return scratch.first(count);
}

velm::expected<DeviceId, DeviceIdError> check_device_id(uint64_t value) {
  std::array<uint8_t, 20> scratch{};
  const auto digits = device_id_digits(value, scratch);
  if (digits.size() < kMinDigits || digits.size() > kMaxDigits) {
    return velm::unexpected(DeviceIdError::WrongLength(digits.size()));
  }
  if (!damm_ok(digits)) return velm::unexpected(DeviceIdError::BadCheckDigit());
  return DeviceId(value);
}

velm::expected<DeviceId, DeviceIdError> parse_device_id(std::string_view text) {
  std::array<uint8_t, kMaxDigits> digits{};
  size_t count = 0;

  size_t pos = 0;
  while (pos < text.size()) {
    const auto c = next_utf8_scalar(text, pos);
    if (!c) return velm::unexpected(DeviceIdError::InvalidCharacter());
    if (const auto d = digit_value(*c)) {
      if (count < kMaxDigits) digits[count] = *d;
      ++count;
    } else if (!is_separator(*c)) {
      return velm::unexpected(DeviceIdError::InvalidCharacter());
    }
  }

  if (count < kMinDigits || count > kMaxDigits) {
    return velm::unexpected(DeviceIdError::WrongLength(count));
  }
  const auto used = std::span<const uint8_t>(digits).first(count);
  if (used[0] == 0) return velm::unexpected(DeviceIdError::LeadingZero());
  if (!damm_ok(used)) return velm::unexpected(DeviceIdError::BadCheckDigit());

  uint64_t value = 0;
  for (uint8_t d : used) value = value * 10 + d;
  return DeviceId(value);
}

}  // namespace velm::proto
