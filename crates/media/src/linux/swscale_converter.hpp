// The Linux frame converter: libswscale from the captured BGRX image to the encoder's input
// format at the encoded size, BT.709 limited range (swscale's default would be BT.601).
#pragma once

#include <cstdint>
#include <memory>

#include "linux/av_handles.hpp"
#include "linux/av_input_slot.hpp"
#include "linux/bgrx_image.hpp"
#include "velm/media/frame_converter.hpp"

namespace velm::media::linux_platform {

// Slice threads of the scaler. Conversion runs between capture and encoding, so its time is
// latency: on a cache-cold 1080p capture 8 threads take ≈ 3.3 ms beside 4.3 ms for 4, for the
// same CPU time.
inline constexpr int kConverterThreads = 8;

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
