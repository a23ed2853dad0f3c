// Unicode normalisation form C into a buffer this code owns and wipes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "auth/wiped_buffer.hpp"

namespace velm::core::detail {

// Longest password accepted, in bytes; bounds the buffers below before they are allocated.
inline constexpr size_t kMaxPasswordBytes = 64 * 1024;

// The NFC form of `text` as UTF-8 (canonical decomposition, reordering and composition; no
// compatibility mappings). Nothing when `text` is not valid UTF-8 or longer than
// kMaxPasswordBytes. Every intermediate buffer is wiped before it is freed.
std::optional<WipedBuffer<uint8_t>> normalize_nfc(std::string_view text);

}  // namespace velm::core::detail
