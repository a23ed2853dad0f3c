// The captured image of the Linux capture as the converter reads it: 32-bit pixels in memory
// order blue, green, red, and an undefined fourth byte, rows `stride` bytes apart.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velm/media/desktop_duplication.hpp"

namespace velm::media::linux_platform {

class BgrxImage : public CapturedImage {
 public:
  virtual const uint8_t* pixels() const = 0;
  virtual size_t stride() const = 0;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
};

}  // namespace velm::media::linux_platform
