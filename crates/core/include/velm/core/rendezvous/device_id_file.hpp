// The "device-id" file of the state folder: the ID the rendezvous service gave this device,
// offered again at every registration. Loading is lenient (a missing or damaged file reads as
// no ID); saving replaces the file atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "velm/base/expected.hpp"
#include "velm/net/crypto/private_file.hpp"

namespace velm::core {

inline constexpr std::string_view kDeviceIdFile = "device-id";

// Writes the ID in decimal and a line feed; 0 means "no ID".
velm::expected<void, net::FileError> save_device_id(const std::filesystem::path& dir,
                                                    uint64_t device_id);

// The stored ID, or 0 for a missing, unreadable or malformed file (surrounding Unicode white
// space and one leading "+" allowed). Never fails, never logs.
uint64_t load_device_id(const std::filesystem::path& dir);
// The same rule over the file's bytes.
uint64_t parse_device_id(std::string_view file_text);

}  // namespace velm::core
