// Keys on the wire are USB HID usages of the keyboard page; the host injects and the viewer
// reads PC set-1 scan codes. One table serves both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velm::media {

// A set-1 make code; `extended` is the E0 prefix.
struct ScanCode {
  uint16_t code = 0;
  bool extended = false;
  friend bool operator==(const ScanCode&, const ScanCode&) = default;
};

// Keyboard-page usages with a scan code; every other usage is not injected.
inline constexpr size_t kMappedHidUsageCount = 126;

// Lowest and highest usage with a scan code (A and right GUI).
inline constexpr uint32_t kFirstMappedHidUsage = 0x04;
inline constexpr uint32_t kLastMappedHidUsage = 0xE7;

// The scan code of a keyboard-page usage, or nothing for a usage without one (reserved,
// Power, the rarely present keys and anything above right GUI). Pause is 45 and Num Lock
// E0 45; non-US # and backslash share 2B.
std::optional<ScanCode> hid_usage_to_scancode(uint32_t usage);

// The lowest usage whose scan code is `scan` with the same extended flag, or nothing; so 2B
// reads as backslash (0x31), never non-US # (0x32). Safe on any thread.
std::optional<uint32_t> scancode_to_hid_usage(uint32_t scan, bool extended);

}  // namespace velm::media
