#include "linux/swscale_converter.hpp"

#include <string>

extern "C" {
#include <libavutil/opt.h>
}

namespace velm::media::linux_platform {
namespace {

constexpr const char* kCreating = "creating the frame converter";
constexpr const char* kConverting = "converting a frame";

// The captured pixels stay owned by the capture; libav only borrows them.
void keep_pixels(void*, uint8_t*) {}

}  // namespace

MediaResult<std::unique_ptr<SwscaleConverter>> SwscaleConverter::create(
    const BgrxImage& image, const ConverterFormat& format) {
  if (format.capture_width == 0 || format.capture_height == 0 || format.width == 0 ||
      format.height == 0 || format.capture_width > image.width() ||
      format.capture_height > image.height()) {
    return velm::unexpected(platform_failure(
        kCreating, "bad sizes: capture " + std::to_string(format.capture_width) + "x" +
                       std::to_string(format.capture_height) + " of an image " +
                       std::to_string(image.width()) + "x" + std::to_string(image.height()) +
                       " to " + std::to_string(format.width) + "x" +
                       std::to_string(format.height)));
  }
  SwsContextPtr context(sws_alloc_context());
  if (!context)
    return velm::unexpected(av_failure(kCreating, "sws_alloc_context", AVERROR(ENOMEM)));
  SwsContext* sws = context.get();
  const auto set = [&](const char* name, int64_t value) {
    return av_opt_set_int(sws, name, value, 0);
  };
  int failed = 0;
  for (int code : {set("srcw", format.capture_width), set("srch", format.capture_height),
                   set("src_format", AV_PIX_FMT_BGR0), set("dstw", format.width),
                   set("dsth", format.height), set("dst_format", format.format),
                   set("sws_flags", SWS_BILINEAR), set("threads", format.threads)}) {
    if (code < 0 && failed == 0) failed = code;
  }
  if (failed < 0) return velm::unexpected(av_failure(kCreating, "av_opt_set_int", failed));
  if (int code = sws_init_context(sws, nullptr, nullptr); code < 0) {
    return velm::unexpected(av_failure(kCreating, "sws_init_context", code));
  }
  // RGB in full range to BT.709 limited-range YCbCr, as the encoder signals it.
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  if (int code = sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16); code < 0) {
    return velm::unexpected(av_failure(kCreating, "sws_setColorspaceDetails", code));
  }
  auto converter =
      std::unique_ptr<SwscaleConverter>(new SwscaleConverter(image, format, std::move(context)));
  converter->source_.reset(av_frame_alloc());
  if (!converter->source_) {
    return velm::unexpected(av_failure(kCreating, "av_frame_alloc", AVERROR(ENOMEM)));
  }
  return converter;
}

MediaResult<std::unique_ptr<EncoderInputSlot>> SwscaleConverter::create_slot() {
  AvFramePtr frame(av_frame_alloc());
  if (!frame) return velm::unexpected(av_failure(kCreating, "av_frame_alloc", AVERROR(ENOMEM)));
  frame->format = format_.format;
  frame->width = static_cast<int>(format_.width);
  frame->height = static_cast<int>(format_.height);
  frame->color_range = AVCOL_RANGE_MPEG;
  frame->colorspace = AVCOL_SPC_BT709;
  frame->color_primaries = AVCOL_PRI_BT709;
  frame->color_trc = AVCOL_TRC_BT709;
  if (int code = av_frame_get_buffer(frame.get(), 0); code < 0) {
    return velm::unexpected(av_failure(kCreating, "av_frame_get_buffer", code));
  }
  return std::unique_ptr<EncoderInputSlot>(std::make_unique<AvInputSlot>(std::move(frame)));
}

MediaResult<void> SwscaleConverter::convert(EncoderInputSlot& slot) {
  auto* input = dynamic_cast<AvInputSlot*>(&slot);
  if (input == nullptr || input->frame().format != format_.format ||
      input->frame().width != static_cast<int>(format_.width) ||
      input->frame().height != static_cast<int>(format_.height)) {
    return velm::unexpected(platform_failure(kConverting, "a slot of another converter"));
  }
  // A reference-counted wrapper around the captured pixels, so that swscale takes a reference
  // instead of copying the whole image first.
  AVFrame* source = source_.get();
  av_frame_unref(source);
  const size_t size = image_.stride() * image_.height();
  source->buf[0] = av_buffer_create(const_cast<uint8_t*>(image_.pixels()), size, keep_pixels,
                                    nullptr, AV_BUFFER_FLAG_READONLY);
  if (source->buf[0] == nullptr) {
    return velm::unexpected(av_failure(kConverting, "av_buffer_create", AVERROR(ENOMEM)));
  }
  source->data[0] = const_cast<uint8_t*>(image_.pixels());
  source->linesize[0] = static_cast<int>(image_.stride());
  source->format = AV_PIX_FMT_BGR0;
  source->width = static_cast<int>(format_.capture_width);
  source->height = static_cast<int>(format_.capture_height);
  source->color_range = AVCOL_RANGE_JPEG;
  const int code = sws_scale_frame(context_.get(), &input->frame(), source);
  av_frame_unref(source);
  if (code < 0) return velm::unexpected(av_failure(kConverting, "sws_scale_frame", code));
  return {};
}

}  // namespace velm::media::linux_platform
