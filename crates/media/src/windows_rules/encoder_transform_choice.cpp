#include "windows_rules/encoder_transform_choice.hpp"

namespace velm::media::windows_rules {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

std::optional<std::string_view> encoder_vendor_word(uint32_t vendor_id) {
  switch (vendor_id) {
    case 0x10DE:
      return "nvidia";
    case 0x8086:
      return "intel";
    case 0x1002:
    case 0x1022:
      return "amd";
    default:
      return std::nullopt;
  }
}

MediaResult<EncoderTransformPick> choose_encoder_transform(
    size_t adapter_list_size, std::span<const std::string> all_hardware_names,
    std::string_view device_name, uint32_t vendor_id) {
  if (adapter_list_size > 0) {
    return EncoderTransformPick{EncoderTransformPick::List::Adapter, 0};
  }
  if (const auto word = encoder_vendor_word(vendor_id)) {
    for (size_t i = 0; i < all_hardware_names.size(); ++i) {
      if (ascii_lower(all_hardware_names[i]).find(*word) != std::string::npos) {
        return EncoderTransformPick{EncoderTransformPick::List::AllHardware, i};
      }
    }
  }
  std::string found;
  for (size_t i = 0; i < all_hardware_names.size(); ++i) {
    if (i > 0) found += ", ";
    found += all_hardware_names[i];
  }
  return velm::unexpected(unavailable("no hardware H.264 encoder on " + std::string(device_name) +
                                      " (found: " + found + ")"));
}

}  // namespace velm::media::windows_rules
