#include "linux/picture_scaler.hpp"

#include <algorithm>
#include <string>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace velm::media::linux_platform {
namespace {

// The deprecated full-range "J" formats read as their plain format at full range.
AVPixelFormat plain_format(AVPixelFormat format, bool& full_range) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P:
      full_range = true;
      return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
      full_range = true;
      return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
      full_range = true;
      return AV_PIX_FMT_YUV444P;
    default:
      return format;
  }
}

int colour_matrix(AVColorSpace space) {
  switch (space) {
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      return SWS_CS_ITU601;
    case AVCOL_SPC_FCC:
      return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M:
      return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return SWS_CS_BT2020;
    default:
      // The host encodes BT.709 and says so; a stream that says nothing is taken as the same.
      return SWS_CS_ITU709;
  }
}

void keep_nothing(void*, uint8_t*) {}

}  // namespace

MediaResult<SwsContext*> PictureScaler::context_for(const Key& key) {
  for (Entry& entry : cache_) {
    if (entry.key == key) return entry.context.get();
  }
  if (cache_.size() >= kMaxCachedScalers) cache_.clear();

  SwsContextPtr context(sws_alloc_context());
  if (!context) return velm::unexpected(unavailable("scaling context"));
  SwsContext* raw = context.get();
  av_opt_set_int(raw, "srcw", key.source_width, 0);
  av_opt_set_int(raw, "srch", key.source_height, 0);
  av_opt_set_int(raw, "src_format", key.format, 0);
  av_opt_set_int(raw, "dstw", key.width, 0);
  av_opt_set_int(raw, "dsth", key.height, 0);
  av_opt_set_int(raw, "dst_format", AV_PIX_FMT_BGR0, 0);
  av_opt_set_int(raw, "sws_flags", SWS_BILINEAR, 0);
  av_opt_set_int(raw, "threads", threads_, 0);
  if (const int result = sws_init_context(raw, nullptr, nullptr); result < 0) {
    return velm::unexpected(platform_failure("sws_init_context", av_error_text(result)));
  }
  // swscale assumes BT.601 unless told otherwise.
  sws_setColorspaceDetails(raw, sws_getCoefficients(key.matrix), key.full_range ? 1 : 0,
                           sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  cache_.push_back(Entry{key, std::move(context)});
  return raw;
}

MediaResult<void> PictureScaler::scale(const AVFrame& picture, uint32_t source_width,
                                       uint32_t source_height, const BgrxTarget& target,
                                       VideoRectangle region) {
  const uint32_t from_width =
      std::min<uint32_t>(std::max<uint32_t>(source_width, 1), std::max(picture.width, 0));
  const uint32_t from_height =
      std::min<uint32_t>(std::max<uint32_t>(source_height, 1), std::max(picture.height, 0));
  if (from_width == 0 || from_height == 0 || region.width == 0 || region.height == 0) return {};
  if (uint64_t{region.left} + region.width > target.width ||
      uint64_t{region.top} + region.height > target.height) {
    return {};
  }

  bool full_range = picture.color_range == AVCOL_RANGE_JPEG;
  const AVPixelFormat format = plain_format(static_cast<AVPixelFormat>(picture.format), full_range);
  if (format == AV_PIX_FMT_NONE || !sws_isSupportedInput(format)) {
    const char* name = av_get_pix_fmt_name(format);
    return velm::unexpected(
        unavailable(std::string("scaling from pixel format ") + (name ? name : "none")));
  }
  const Key key{format,       from_width,    from_height,
                region.width, region.height, colour_matrix(picture.colorspace),
                full_range};
  const MediaResult<SwsContext*> context = context_for(key);
  if (!context) return velm::unexpected(context.error());

  // The input: a second reference to the picture cut to its top-left corner (the planes start
  // there, so only the size changes).
  AvFramePtr input(av_frame_alloc());
  AvFramePtr output(av_frame_alloc());
  if (!input || !output) return velm::unexpected(unavailable("frame for scaling"));
  if (const int result = av_frame_ref(input.get(), &picture); result < 0) {
    return velm::unexpected(platform_failure("av_frame_ref", av_error_text(result)));
  }
  input->format = format;
  input->width = static_cast<int>(from_width);
  input->height = static_cast<int>(from_height);

  // The output: the region inside the caller's image, wrapped in a buffer that frees nothing,
  // since sws_scale_frame writes only into frames that own a buffer.
  uint8_t* origin = target.pixels + size_t{region.top} * target.stride + size_t{region.left} * 4;
  const size_t span = (size_t{region.height} - 1) * target.stride + size_t{region.width} * 4;
  AvBufferRefPtr buffer(av_buffer_create(origin, span, keep_nothing, nullptr, 0));
  if (!buffer) return velm::unexpected(unavailable("frame for scaling"));
  output->buf[0] = buffer.release();
  output->data[0] = origin;
  output->linesize[0] = static_cast<int>(target.stride);
  output->format = AV_PIX_FMT_BGR0;
  output->width = static_cast<int>(region.width);
  output->height = static_cast<int>(region.height);

  if (const int result = sws_scale_frame(*context, output.get(), input.get()); result < 0) {
    return velm::unexpected(platform_failure("sws_scale_frame", av_error_text(result)));
  }
  return {};
}

}  // namespace velm::media::linux_platform
