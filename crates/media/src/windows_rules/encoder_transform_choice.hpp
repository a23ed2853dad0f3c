// Which hardware H.264 encoder transform becomes the encoder: a pure function of what the two
// enumerations found, so that the choice and its error text are checked on any platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velm/media/media_error.hpp"

namespace velm::media::windows_rules {

// The word that a vendor's encoder names contain, by PCI vendor ID: "nvidia" (0x10DE),
// "intel" (0x8086), "amd" (0x1002, 0x1022); none for every other vendor.
std::optional<std::string_view> encoder_vendor_word(uint32_t vendor_id);

// The chosen activation object: index into the adapter's own list or into the list of all
// hardware encoders.
struct EncoderTransformPick {
  enum class List : uint8_t { Adapter, AllHardware };
  List list = List::Adapter;
  size_t index = 0;
  friend bool operator==(const EncoderTransformPick&, const EncoderTransformPick&) = default;
};

// The first object of the adapter's own list (enumerated by the adapter's LUID, in the
// system's sorted order) when it has any. Otherwise the first of `all_hardware_names` (the
// friendly names of every hardware encoder, in enumeration order) whose name, lower-cased,
// contains the vendor's word. ASCII letters are lower-cased, which suffices for the ASCII
// words. Without a match, or without a word: Unavailable
// "no hardware H.264 encoder on {device_name} (found: {every name, joined by ", "})".
MediaResult<EncoderTransformPick> choose_encoder_transform(
    size_t adapter_list_size, std::span<const std::string> all_hardware_names,
    std::string_view device_name, uint32_t vendor_id);

}  // namespace velm::media::windows_rules
