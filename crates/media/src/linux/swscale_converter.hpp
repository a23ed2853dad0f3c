// The Linux frame converter: libswscale from the captured BGRX image to the encoder's input
// format at the encoded size, BT.709 limited range (swscale's default would be BT.601).
#pragma once

#include <cstdint>
#include <memory>

#include "linux/av_handles.hpp"
#include "linux/bgrx_image.hpp"
#include "velm/media/frame_converter.hpp"

namespace velm::media::linux_platform {

// Slice threads of the scaler: 4 halves the time of one thread on 1080p, more gain little.
inline constexpr int kConverterThreads = 4;

// A software picture of the encoded size in the encoder's input format; the transform of the
// same backend reads it (and uploads it where the encoder needs hardware frames).
class AvInputSlot final : public EncoderInputSlot {
 public:
  explicit AvInputSlot(AvFramePtr frame) : frame_(std::move(frame)) {}
  AVFrame& frame() { return *frame_; }
  const AVFrame& frame() const { return *frame_; }

 private:
  AvFramePtr frame_;
};

struct ConverterFormat {
  uint32_t capture_width = 0;
  uint32_t capture_height = 0;
  uint32_t width = 0;  // the encoded size
  uint32_t height = 0;
  AVPixelFormat format = AV_PIX_FMT_NV12;
  int threads = kConverterThreads;
};

// Reads `image` (which must outlive it) at each `convert`. Host media thread only.
class SwscaleConverter final : public FrameConverter {
 public:
  // Errors name the failed call ("sws_init_context: Invalid argument").
  static MediaResult<std::unique_ptr<SwscaleConverter>> create(const BgrxImage& image,
                                                               const ConverterFormat& format);

  MediaResult<std::unique_ptr<EncoderInputSlot>> create_slot() override;
  // A slot that is not an AvInputSlot of this converter's size and format is an error.
  MediaResult<void> convert(EncoderInputSlot& slot) override;

 private:
  SwscaleConverter(const BgrxImage& image, const ConverterFormat& format, SwsContextPtr context)
      : image_(image), format_(format), context_(std::move(context)) {}

  const BgrxImage& image_;
  ConverterFormat format_;
  SwsContextPtr context_;
  AvFramePtr source_;  // the captured image wrapped, without copying, for sws_scale_frame
};

}  // namespace velm::media::linux_platform
