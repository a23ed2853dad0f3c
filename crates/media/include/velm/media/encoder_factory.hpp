// Seam: the encoder backends of a platform (hardware ones first, software last) and the
// factory that picks the first one that works on a device. Each backend makes the two halves
// of an encoder: the transform and the frame converter with its slots.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velm/media/async_transform.hpp"
#include "velm/media/desktop_duplication.hpp"
#include "velm/media/display_source.hpp"
#include "velm/media/encoder/encoder_settings.hpp"
#include "velm/media/frame_converter.hpp"
#include "velm/media/media_error.hpp"

namespace velm::media {

// One way of encoding H.264 on a platform. Used by one thread at a time.
class EncoderBackend {
 public:
  virtual ~EncoderBackend() = default;

  // A short name for the log ("media foundation", "vaapi", "x264").
  virtual std::string name() const = 0;

  // After a keyframe, the host submits an unchanged image again at the pacing rate up to
  // this many times, stopping at the first new image: for encoders whose keyframes come out
  // soft and sharpen over the following frames. 0 keeps the plain behaviour.
  virtual uint32_t keyframe_resubmissions() const { return 0; }

  // A transform configured for `settings` (low latency, no B-frames, keyframes only when
  // forced), not yet streaming. `device` is borrowed.
  virtual MediaResult<std::shared_ptr<AsyncTransform>> create_transform(
      const GpuDevice& device, const EncoderSettings& settings) = 0;

  // A converter from `image` (capture_width x capture_height, valid as long as the
  // converter) to the settings' size at the settings' fps.
  virtual MediaResult<std::unique_ptr<FrameConverter>> create_converter(
      const GpuDevice& device, const CapturedImage& image, uint32_t capture_width,
      uint32_t capture_height, const EncoderSettings& settings) = 0;

  // A small captured image with fixed content on `device`, for proving the backend.
  virtual MediaResult<std::unique_ptr<CapturedImage>> create_probe_image(const GpuDevice& device,
                                                                         uint32_t width,
                                                                         uint32_t height) = 0;
};

// Tries its backends in their fixed order. A backend is proven before first use on a device
// by encoding a tiny built-in frame into a keyframe; the choice is remembered per device and
// logged once, naming the chosen backend and why each earlier one was skipped. Thread-safe:
// concurrent choices for one device prove it once.
class EncoderFactory {
 public:
  static constexpr std::chrono::milliseconds kDefaultProofTimeout{5000};
  static constexpr uint32_t kProofWidth = 160;
  static constexpr uint32_t kProofHeight = 96;

  explicit EncoderFactory(std::vector<std::unique_ptr<EncoderBackend>> backends,
                          std::chrono::milliseconds proof_timeout = kDefaultProofTimeout);
  EncoderFactory(const EncoderFactory&) = delete;
  EncoderFactory& operator=(const EncoderFactory&) = delete;

  // The first proven backend for `device`, or Unavailable naming every backend's reason.
  // The backend stays owned by the factory.
  MediaResult<EncoderBackend*> choose_backend(const GpuDevice& device);

 private:
  struct Choice {
    std::string device_name;
    uint32_t vendor_id = 0;
    AdapterLuid luid;
    EncoderBackend* backend = nullptr;
  };

  std::vector<std::unique_ptr<EncoderBackend>> backends_;
  std::chrono::milliseconds proof_timeout_;
  std::mutex mutex_;
  std::vector<Choice> choices_;  // guarded by mutex_
};

// Encodes one tiny frame on `backend` as a forced keyframe and checks that a non-empty
// keyframe comes out within `timeout`. The error says why the backend cannot be used.
MediaResult<void> prove_encoder_backend(EncoderBackend& backend, const GpuDevice& device,
                                        std::chrono::milliseconds timeout);

}  // namespace velm::media
