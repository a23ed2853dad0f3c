// Reading rules for the in-session control messages (display list, quality, cursor shape,
// end of session), and the hand-laid DisplayList field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "velm/base/expected.hpp"
#include "velm/proto/in_session.pb.h"

namespace velm::proto {

// Largest cursor image accepted, in bytes: a shape cannot carry more in one control frame,
// and it bounds what a receiver allocates for the converted image.
inline constexpr uint64_t kMaxCursorImageBytes = 524'288;

// A cursor shape whose image the receiver can use: `rgba` is exactly width x height x 4
// bytes (straight-alpha RGBA rows, top to bottom) and points into the CursorShape read.
struct CursorImage {
  uint32_t width;
  uint32_t height;
  uint32_t hotspot_x;  // as sent; may lie outside the image
  uint32_t hotspot_y;
  std::span<const uint8_t> rgba;
};

// Why a CursorShape's image is ignored.
struct CursorShapeError {
  enum class Kind {
    NoPixels,  // width or height 0
    TooLarge,  // width x height x 4 above kMaxCursorImageBytes
    Short,     // fewer rgba bytes than width x height x 4
  };
  Kind kind;
  uint64_t need = 0;  // bytes width x height x 4 needs (saturated for TooLarge)
  uint64_t have = 0;  // rgba bytes carried

  // "cursor image has no pixels", "cursor image of {need} bytes exceeds the {max}-byte
  // limit", "cursor image needs {need} bytes, has {have}".
  std::string message() const;
  friend bool operator==(const CursorShapeError&, const CursorShapeError&) = default;
};

// The usable image of `shape`: sizes checked in 64 bits against the cap before the pixel
// count is compared with `rgba`, so no product can wrap; surplus bytes are ignored. A shape
// that fails is rejected whole.
velm::expected<CursorImage, CursorShapeError> cursor_image(const CursorShape& shape);

// SetQuality.mode as the host acts on it: numbers outside 0..3 count as Unspecified.
QualityPreference::Value quality_mode(const SetQuality& message);

// The end code recorded for a received SessionEnd: its reason when it is NetworkLost ..
// ProtocolMismatch (3..9), otherwise RemoteDisconnect.
SessionEndCode::Value received_end_reason(const SessionEnd& message);

// The SessionEnd a side sends when it ends the session itself: `reason`, LocalDisconnect
// when none was given; empty detail.
SessionEnd make_session_end(std::optional<SessionEndCode::Value> reason);

// Appends a DisplayList as one length-delimited field numbered `field_number` (11 in the
// ControlMessage envelope, 3 in SessionStart): key, total length, then each DisplayInfo as
// field 1. An empty list is the key and a zero length. `field_number` must be 1..2^29 - 1.
void encode_display_infos(uint32_t field_number,
                          const google::protobuf::RepeatedPtrField<DisplayInfo>& displays,
                          std::vector<uint8_t>& out);

}  // namespace velm::proto
