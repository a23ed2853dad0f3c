#include "velm/core/rendezvous/device_id_file.hpp"

#include <array>
#include <span>
#include <string>

#include <fmt/format.h>

#include "velm/base/decimal.hpp"
#include "velm/proto/unicode_space.hpp"
#include "velm/proto/utf8.hpp"

namespace velm::core {

namespace {

// A line of at most about 25 bytes; anything far larger is damaged and is not read into memory.
constexpr size_t kMaxDeviceIdFileBytes = 4096;

}  // namespace

velm::expected<void, net::FileError> save_device_id(const std::filesystem::path& dir,
                                                    uint64_t device_id) {
  const std::string text = fmt::format("{}\n", device_id);
  return net::write_file_atomically(
      dir / kDeviceIdFile, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

uint64_t parse_device_id(std::string_view file_text) {
  if (!proto::is_valid_utf8(file_text)) return 0;
  const std::string_view text = proto::trim_unicode_space(file_text);
  if (text.empty() || text == "+" || text == "-") return 0;
  return parse_decimal<uint64_t>(text).value_or(0);
}

uint64_t load_device_id(const std::filesystem::path& dir) {
  // One byte more than allowed tells a file at the limit from a larger one.
  std::array<uint8_t, kMaxDeviceIdFileBytes + 1> buffer{};
  const auto used = net::read_file_into(dir / kDeviceIdFile, buffer);
  if (!used || *used > kMaxDeviceIdFileBytes) return 0;
  return parse_device_id(std::string_view(reinterpret_cast<const char*>(buffer.data()), *used));
}

}  // namespace velm::core
