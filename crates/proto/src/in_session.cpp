#include "velm/proto/in_session.hpp"

#include "leb128.hpp"
#include "velm/proto/codec.hpp"

namespace velm::proto {

std::string CursorShapeError::message() const {
  switch (kind) {
    case Kind::NoPixels:
      return "cursor image has no pixels";
    case Kind::TooLarge:
      return "cursor image of " + std::to_string(need) + " bytes exceeds the " +
             std::to_string(kMaxCursorImageBytes) + "-byte limit";
    case Kind::Short:
      return "cursor image needs " + std::to_string(need) + " bytes, has " + std::to_string(have);
  }
  __builtin_unreachable();
}

velm::expected<CursorImage, CursorShapeError> cursor_image(const CursorShape& shape) {
  const uint64_t have = shape.rgba().size();
  if (shape.width() == 0 || shape.height() == 0) {
    return velm::unexpected(CursorShapeError{CursorShapeError::Kind::NoPixels, 0, have});
  }
  // Two 32-bit factors fit 64 bits; the factor 4 is applied only below the cap.
  const uint64_t pixels = uint64_t{shape.width()} * uint64_t{shape.height()};
  if (pixels > kMaxCursorImageBytes / 4) {
    const uint64_t need = pixels > UINT64_MAX / 4 ? UINT64_MAX : pixels * 4;
    return velm::unexpected(CursorShapeError{CursorShapeError::Kind::TooLarge, need, have});
  }
  const uint64_t need = pixels * 4;
  if (have < need) {
    return velm::unexpected(CursorShapeError{CursorShapeError::Kind::Short, need, have});
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(shape.rgba().data());
  return CursorImage{shape.width(), shape.height(), shape.hotspot_x(), shape.hotspot_y(),
                     std::span<const uint8_t>(bytes, static_cast<size_t>(need))};
}

QualityPreference::Value quality_mode(const SetQuality& message) {
  const int32_t mode = message.mode();
  if (mode < QualityPreference::Value_MIN || mode > QualityPreference::Value_MAX) {
    return QualityPreference::Unspecified;
  }
  return static_cast<QualityPreference::Value>(mode);
}

SessionEndCode::Value received_end_reason(const SessionEnd& message) {
  const int32_t reason = message.reason();
  if (reason < SessionEndCode::NetworkLost || reason > SessionEndCode::ProtocolMismatch) {
    return SessionEndCode::RemoteDisconnect;
  }
  return static_cast<SessionEndCode::Value>(reason);
}

SessionEnd make_session_end(std::optional<SessionEndCode::Value> reason) {
  SessionEnd message;
  message.set_reason(reason.value_or(SessionEndCode::LocalDisconnect));
  return message;
}

void encode_display_infos(uint32_t field_number,
                          const google::protobuf::RepeatedPtrField<DisplayInfo>& displays,
                          std::vector<uint8_t>& out) {
  constexpr uint64_t kLengthDelimited = 2;
  constexpr uint64_t kDisplaysKey = (1 << 3) | kLengthDelimited;
  uint64_t list_len = 0;
  for (const DisplayInfo& display : displays) {
    const uint64_t len = encoded_size(display);
    list_len += detail::leb128_size(kDisplaysKey) + detail::leb128_size(len) + len;
  }
  const uint64_t key = (uint64_t{field_number} << 3) | kLengthDelimited;
  out.reserve(out.size() + detail::leb128_size(key) + detail::leb128_size(list_len) + list_len);
  detail::append_leb128(key, out);
  detail::append_leb128(list_len, out);
  for (const DisplayInfo& display : displays) {
    detail::append_leb128(kDisplaysKey, out);
    detail::append_leb128(encoded_size(display), out);
    encode_append(display, out);
  }
}

}  // namespace velm::proto
