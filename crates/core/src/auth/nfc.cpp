#include "auth/nfc.hpp"

#include <cstring>

#include <utf8proc.h>

#include "velm/proto/utf8.hpp"

namespace velm::core::detail {

std::optional<WipedBuffer<uint8_t>> normalize_nfc(std::string_view text) {
  if (text.size() > kMaxPasswordBytes || !proto::is_valid_utf8(text)) return std::nullopt;
  // utf8proc_map would allocate and free its own buffers unwiped; the two-step form below
  // writes only into buffers allocated here.
  constexpr auto kOptions = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE);
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto len = static_cast<utf8proc_ssize_t>(text.size());

  // First pass counts the decomposed code points without writing anything.
  const utf8proc_ssize_t count = utf8proc_decompose(bytes, len, nullptr, 0, kOptions);
  if (count < 0) return std::nullopt;
  // One spare slot: reencode writes a terminating NUL after up to 4 bytes per code point.
  WipedBuffer<utf8proc_int32_t> points(static_cast<size_t>(count) + 1);
  const utf8proc_ssize_t written = utf8proc_decompose(bytes, len, points.data(), count, kOptions);
  if (written != count) return std::nullopt;
  // Composes in place and writes UTF-8 over the same buffer.
  const utf8proc_ssize_t out_len = utf8proc_reencode(points.data(), written, kOptions);
  if (out_len < 0) return std::nullopt;

  WipedBuffer<uint8_t> out(static_cast<size_t>(out_len));
  if (out_len > 0) std::memcpy(out.data(), points.data(), static_cast<size_t>(out_len));
  out.set_used(static_cast<size_t>(out_len));
  return out;
}

}  // namespace velm::core::detail
