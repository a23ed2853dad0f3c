// Desktop duplication of one display: each new desktop image is copied into a BGRA texture of
// the capture's own, which the encoder's video processor reads; the pointer comes with each
// frame, its new shapes converted to straight-alpha RGBA.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "velm/media/desktop_duplication.hpp"
#include "windows/com_handles.hpp"
#include "windows_rules/display_rotation.hpp"

namespace velm::media::windows_platform {

using windows_rules::DisplayRotation;

// The captured image of this platform: a BGRA texture in the output's unrotated (scan-out)
// orientation, and the rotation that turns it upright.
class DxgiCapturedImage final : public CapturedImage {
 public:
  DxgiCapturedImage(D3D11Texture2DRef texture, uint32_t width, uint32_t height,
                    DisplayRotation rotation)
      : texture_(std::move(texture)), width_(width), height_(height), rotation_(rotation) {}

  ID3D11Texture2D& texture() const { return *texture_.get(); }
  // The texture's size.
  uint32_t texture_width() const { return width_; }
  uint32_t texture_height() const { return height_; }
  DisplayRotation rotation() const { return rotation_; }

 private:
  D3D11Texture2DRef texture_;
  uint32_t width_;
  uint32_t height_;
  DisplayRotation rotation_;
};

class DxgiDesktopDuplication final : public DesktopDuplication {
 public:
  DxgiDesktopDuplication(GpuDevice device, DxgiOutputDuplicationRef duplication,
                         std::unique_ptr<DxgiCapturedImage> image);

  // Time-out: none. Access lost, an invalid duplication and a lost device: SourceLost. Other
  // failures: "acquiring a desktop frame", "desktop texture", "reading the pointer shape".
  // The frame is released on every path that acquired one.
  MediaResult<std::optional<DesktopFrame>> acquire(uint32_t timeout_ms) override;
  // The upright size: the mode's width and height swapped for a display turned by a quarter.
  uint32_t width() const override;
  uint32_t height() const override;
  const GpuDevice& device() const override { return device_; }
  const CapturedImage& image() const override { return *image_; }

 private:
  GpuDevice device_;
  DxgiOutputDuplicationRef duplication_;
  std::unique_ptr<DxgiCapturedImage> image_;
  std::vector<uint8_t> shape_buffer_;  // reused from frame to frame
};

// Starts duplicating `display` on `device`, which the duplication takes over (and releases
// with the error on failure). Errors: "starting desktop duplication", "creating a texture".
MediaResult<std::unique_ptr<DxgiDesktopDuplication>> start_desktop_duplication(
    const CaptureDisplay& display, GpuDevice device);

}  // namespace velm::media::windows_platform
