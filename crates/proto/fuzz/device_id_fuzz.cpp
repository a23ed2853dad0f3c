// parse_device_id over arbitrary bytes: never crashes, and whatever it accepts is a valid ID
// that check_device_id accepts too and that parses back from its ASCII digits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velm/proto/device_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto id = velm::proto::parse_device_id(text);
  if (!id) {
    if (id.error().kind() != velm::proto::DeviceIdError::Kind::WrongLength &&
        id.error().digit_count() != 0) {
      __builtin_trap();
    }
    return 0;
  }
  const uint64_t value = id->value();
  if (value < velm::proto::DeviceId::kMin || value > velm::proto::DeviceId::kMax) __builtin_trap();
  const auto checked = velm::proto::check_device_id(value);
  if (!checked || *checked != *id) __builtin_trap();
  const auto reparsed = velm::proto::parse_device_id(std::to_string(value));
  if (!reparsed || *reparsed != *id) __builtin_trap();
  return 0;
}
