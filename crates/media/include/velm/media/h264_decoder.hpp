// Seam: decoding H.264 frames into pictures that the same platform's presenter shows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "velm/media/media_error.hpp"

namespace velm::media {

// The platform's decoded picture.
class DecodedPicture {
 public:
  virtual ~DecodedPicture() = default;
};

// One decoded picture. It owns its picture until it is presented or dropped: the decoder
// never writes another picture into its storage meanwhile.
struct DecodedFrame {
  std::unique_ptr<DecodedPicture> picture;
  uint32_t width = 0;  // the picture storage's size; may exceed the video's (1920 x 1088)
  uint32_t height = 0;
};

// Used by the viewer thread only.
class H264Decoder {
 public:
  virtual ~H264Decoder() = default;

  // Decodes one whole frame; the newest picture that came out of this call, or none when the
  // decoder wants more input. After an error the decoder stays usable (the viewer asks for a
  // keyframe and goes on).
  virtual MediaResult<std::optional<DecodedFrame>> decode(std::span<const uint8_t> bytes,
                                                          bool keyframe) = 0;
};

}  // namespace velm::media
